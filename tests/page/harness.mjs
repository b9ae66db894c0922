// Shared pieces of the page tests: a static server for frontend/ (fonts from
// node_modules, as the build embeds them), Debian's Chromium through
// playwright-core, and a fake bridge module that stands in for the program.

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const FRONTEND = path.join(ROOT, 'frontend');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.svg': 'image/svg+xml' };

export async function startServer() {
  const fontList = (await fs.readFile(path.join(FRONTEND, 'fonts.txt'), 'utf8')).split('\n').filter(Boolean);
  const fonts = new Map(fontList.map((f) => [path.basename(f), path.join(ROOT, 'node_modules', f)]));
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    let file;
    if (url.pathname.startsWith('/fonts/')) file = fonts.get(path.basename(url.pathname));
    else {
      const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
      file = path.join(FRONTEND, path.normalize(rel));
      if (!file.startsWith(FRONTEND + path.sep)) file = undefined;
    }
    try {
      if (!file) throw new Error('not found');
      const body = await fs.readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// The fake bridge. Every bound operation is recorded in __fake.calls as
// [name, args]; its answer comes from __fake.answers[name]:
//   { value }            resolves with a JSON copy of value
//   { error }            rejects with an Error of that text
//   { pending: true }    waits until a test calls __fake.settle(name, {value}|{error})
// Operations without an answer resolve to null.
const FAKE_BRIDGE = `
const setup = window.__fakeSetup || {};
const fake = window.__fake = {
  calls: [],
  titles: [],
  answers: Object.assign({
    Version: { value: 'v1.2.1 (2026-11-22 15:14)' },
    Release: { value: { tag: 'v1.2.1', cnBase: 'https://mirror.test/veyra/', androidTag: 'v1.0.0', androidVer: 'v1.3.0' } },
    LatestVersion: { value: '' },
    LoadPassword: { value: '' },
    LogDir: { value: '/home/u/.config/veyra-assistant/logs' },
  }, setup.answers || {}),
  waiting: {},
  listeners: {},
  emit(name, payload) { for (const cb of this.listeners[name] || []) cb(JSON.parse(JSON.stringify(payload))); },
  settle(name, outcome) {
    const w = (this.waiting[name] || []).shift();
    if (!w) throw new Error('nothing waiting on ' + name);
    if ('error' in outcome) w.reject(new Error(outcome.error)); else w.resolve(outcome.value === undefined ? null : JSON.parse(JSON.stringify(outcome.value)));
  },
  count(name) { return this.calls.filter((c) => c[0] === name).length; },
};
function call(name, args) {
  fake.calls.push([name, JSON.parse(JSON.stringify(args))]);
  const a = fake.answers[name];
  return new Promise((resolve, reject) => {
    if (a && a.pending) { (fake.waiting[name] = fake.waiting[name] || []).push({ resolve, reject }); return; }
    setTimeout(() => {
      if (a && 'error' in a) reject(new Error(a.error));
      else resolve(a && a.value !== undefined ? JSON.parse(JSON.stringify(a.value)) : null);
    }, 0);
  });
}
// With setup.holdBridge the program stays unreachable until __fake.release().
let release;
const reachable = setup.holdBridge ? new Promise((r) => { release = r; }) : Promise.resolve();
fake.release = () => release && release();
export async function connect() {
  await reachable;
  return {
    App: new Proxy({}, { get: (_, name) => (...args) => call(String(name), args) }),
    on(name, cb) { (fake.listeners[name] = fake.listeners[name] || []).push(cb); },
    setTitle(text) { fake.titles.push(String(text)); },
  };
}
`;

// A Paper Pro Move with Veyra v1.2.1, as the probe reports it.
export const MOVE = {
  arch: 'aarch64', fwVersion: '20260702000000', imgVersion: '3.22.0.64', resolution: '954,1696',
  model: 'reMarkable Paper Pro Move', modelKey: 'rmppm', activeSlot: '/dev/mmcblk0p2', nextBoot: '/dev/mmcblk0p2',
  errcntA: 0, errcntB: 1, secboot: '1', hasLSE: true, rootFreeMB: 1234, homeFreeMB: 20480,
  haveXovi: true, tovikInstalled: true, veyraInstalled: true, veyraActive: true, tovikFW: '20260702000000-3.22.0.64',
  veyraVersion: 'v1.2.1', langpackVersion: '', langpackLatest: '', xochitlActive: true, inAndroidMode: false,
  androidInstalled: false, androidVersion: '', initIsWrapper: false, foreignLauncher: '',
};

export class PageRig {
  constructor(browser, server) { this.browser = browser; this.server = server; }

  // Opens the page with a browser language, stored keys and scripted answers.
  async open({ locale = 'zh-CN', storage = {}, answers = {}, viewport = { width: 1040, height: 800 }, reducedMotion = 'reduce', holdBridge = false } = {}) {
    this.context = await this.browser.newContext({ locale, viewport, reducedMotion });
    this.context.setDefaultTimeout(5000);
    const page = this.page = await this.context.newPage();
    this.errors = [];
    page.on('pageerror', (e) => this.errors.push(String(e)));
    // The page's own Content-Security-Policy refusing something counts as an error.
    page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) this.errors.push(m.text()); });
    await page.addInitScript(({ storage, answers, holdBridge }) => {
      if (sessionStorage.getItem('__seeded') === null) {
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
        sessionStorage.setItem('__seeded', '1');
      }
      window.__fakeSetup = { answers, holdBridge };
    }, { storage, answers, holdBridge });
    await page.route('**/bridge.js', (route) => route.fulfill({ contentType: 'text/javascript', body: FAKE_BRIDGE }));
    await page.goto(this.server.url, { waitUntil: 'domcontentloaded' });
    await page.waitForSelector('#log');
    await this.idle();
    return page;
  }

  async close() { await this.context?.close(); }

  // Lets pending timers and promise chains of the page run out.
  async idle() { await this.page.evaluate(() => new Promise((r) => setTimeout(r, 20))); }

  answer(name, outcome) { return this.page.evaluate(([n, o]) => { window.__fake.answers[n] = o; }, [name, outcome]); }
  async settle(name, outcome) { await this.page.evaluate(([n, o]) => window.__fake.settle(n, o), [name, outcome]); await this.idle(); }
  async emit(name, payload) { await this.page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]); }
  calls(name) { return this.page.evaluate((n) => window.__fake.calls.filter((c) => !n || c[0] === n), name); }
  titles() { return this.page.evaluate(() => window.__fake.titles); }
  logText() { return this.page.locator('#log').textContent(); }
  async logLines() { return (await this.logText()).split('\n').filter(Boolean); }

  // Connects through the connect card with the given probe record.
  async connectWith(info, password = 'pw') {
    await this.answer('Connect', { value: info });
    await this.page.fill('#password', password);
    await this.page.click('#btn-connect');
    await this.page.waitForSelector('#btn-disconnect');
    await this.idle();
  }
}

// One browser and server per test file.
export async function rigFor(t) {
  const server = await startServer();
  const browser = await launchBrowser();
  const rig = new PageRig(browser, server);
  t.after(async () => { await browser.close(); await server.close(); });
  return rig;
}
