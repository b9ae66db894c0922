// The real program under Xvfb: the page loads from the program's own resources,
// calls reach the application object and come back, events reach the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { networkInterfaces } from 'node:os';
import { startProgram, windowOnScreen, repo } from './lib/program.mjs';
import { processNetns, netnsId, tryConnectFrom } from './lib/netns.mjs';

let prog;
before(async () => { prog = await startProgram(); });
after(async () => { await prog?.stop(); });

const bridge = `import('./bridge.js').then((m) => m.connect())`;

test('the page is served from memory and bound calls answer', async () => {
  const { cdp } = prog;
  const url = await cdp.eval('location.href');
  assert.equal(url, 'app://veyra/index.html');
  const version = await cdp.eval(`${bridge}.then((b) => b.App.Version())`);
  assert.equal(version, 'v1.2.1 (2026-11-22 15:14)');
  const release = await cdp.eval(`${bridge}.then((b) => b.App.Release())`);
  assert.deepEqual(Object.keys(release), ['tag', 'cnBase', 'androidTag', 'androidVer']);
  assert.equal(release.tag, 'v1.2.1');
  assert.match(release.cnBase, /^https:\/\/.+\/veyra\/$/);
});

test('the program runs in a namespace of its own from which no outside address is reachable', async () => {
  assert.equal(processNetns(prog.pid), netnsId(prog.netns));
  assert.notEqual(processNetns(prog.pid), processNetns(process.pid));
  // A public address, this machine's own outside addresses and the tablet's
  // default address: none has a route there, so each fails before a packet leaves.
  const own = Object.values(networkInterfaces()).flat().filter((i) => !i.internal && i.family === 'IPv4').map((i) => [i.address, 22]);
  const targets = [['1.1.1.1', 443], ['2606:4700:4700::1111', 443], ['10.11.99.1', 22], ...own];
  const seen = tryConnectFrom(prog.netns, targets);
  for (const [host, port] of targets) assert.match(seen[`${host} ${port}`], /^(ENETUNREACH|EHOSTUNREACH|EADDRNOTAVAIL)$/, `${host}:${port}`);
  // The page's own look-up of the newest version (made at every start) finds
  // nothing and says so at once, instead of reaching the release sources.
  const t0 = Date.now();
  const latest = await prog.cdp.eval(`${bridge}.then((b) => b.App.LatestVersion(['https://github.com/veyra-assistant/veyra/releases/latest/download/veyra-version.txt'], ''))`);
  assert.equal(latest, '');
  assert.ok(Date.now() - t0 < 10000, `the look-up took ${Date.now() - t0} ms`);
});

test('the start line logged before the page loaded reaches the log pane', async () => {
  // A backend line carries its own time; the page adds none. The line is in the
  // page's language.
  const line = await prog.cdp.waitFor(
    `(document.getElementById('log')?.textContent || '').split('\\n').find((l) => l.includes('Veyra助手启动; 审计日志目录 '))`,
    15000, 'the start line in the log pane');
  assert.match(line, /^\d\d:\d\d:\d\d  Veyra助手启动; 审计日志目录 .*veyra-assistant\/logs$/);
});

test('the first frame reaches the screen without a resize', async () => {
  // The page has drawn (its DOM holds the start line); the X server's own pixels
  // must show it too: text, rules and cards, not one flat colour.
  await prog.cdp.waitFor(`(document.getElementById('log')?.textContent || '').includes('Veyra')`, 15000, 'the page');
  let w;
  const until = Date.now() + 15000;
  do {
    w = windowOnScreen(prog.screenFile);
    if (w.drawn > 20000) break;
    await new Promise((r) => setTimeout(r, 250));
  } while (Date.now() < until);
  assert.equal(w.width >= 1000 && w.height >= 780, true, `window ${w.width}x${w.height}`);
  assert.ok(w.drawn > 20000, `the window shows ${w.drawn} pixels besides its background`);
});

test('a wrong argument type is refused with a clear error and the program lives on', async () => {
  const msg = await prog.cdp.eval(`${bridge}.then((b) => b.App.SetLanguage(42)).then(() => 'resolved', (e) => e.message)`);
  assert.match(msg, /SetLanguage/);
  assert.equal(await prog.cdp.eval(`${bridge}.then((b) => b.App.LogDir())`), `${prog.home}/.config/veyra-assistant/logs`);
});

test('an open question holds the window: real clicks do not reach the page', async () => {
  const { cdp } = prog;
  const xclick = process.env.VEYRA_XCLICK || path.join(repo, 'build/tests/e2e/xclick');
  const click = (x, y) => execFileSync(xclick, [String(x), String(y)], { env: { ...process.env, DISPLAY: prog.display } });
  await cdp.waitFor(`!!document.querySelector('#btn-connect')`, 15000, 'the connect card');
  await cdp.eval(`window.__downs = 0; document.addEventListener('mousedown', () => { window.__downs++; }, true); true`);
  // The window sits at the screen's corner: a point low on the page, away from
  // where the dialog opens.
  click(60, 760);
  await cdp.waitFor('window.__downs === 1', 5000, 'a click on the page without a dialog');
  const pageOnly = windowOnScreen(prog.screenFile).drawn;
  await cdp.eval(`${bridge}.then((b) => { window.__asked = 'pending'; b.App.Confirm('t', 'm').then((v) => { window.__asked = v; }); return true; })`);
  // The dialog is up once the screen shows more than the page did.
  const until = Date.now() + 10000;
  while (windowOnScreen(prog.screenFile).drawn === pageOnly && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  assert.notEqual(windowOnScreen(prog.screenFile).drawn, pageOnly, 'the question shows on the screen');
  click(60, 760);
  click(60, 760);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await cdp.eval('window.__downs'), 1, 'the page took clicks beside an open question');
  assert.equal(await cdp.eval('window.__asked'), 'pending');
});

test('a call waiting on a dialog does not hold up another call', async () => {
  const { cdp } = prog;
  // Confirm blocks its worker thread until the native dialog is answered.
  await cdp.eval(`${bridge}.then((b) => { window.__confirm = 'pending'; b.App.Confirm('t', 'm').then((v) => { window.__confirm = v; }); return true; })`);
  const t0 = Date.now();
  const version = await cdp.eval(`${bridge}.then((b) => b.App.Version())`);
  assert.equal(version, 'v1.2.1 (2026-11-22 15:14)');
  assert.equal(await cdp.eval('window.__confirm'), 'pending');
  assert.ok(Date.now() - t0 < 10000);
});

test('the page keeps its local storage in the configuration folder across restarts', async () => {
  const { mkdtempSync, rmSync, existsSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const path = await import('node:path');
  const home = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-storage-'));
  try {
    const first = await startProgram({ home });
    try {
      await first.cdp.eval(`localStorage.setItem('e2e-probe', 'kept')`);
    } finally {
      await first.stop();
    }
    assert.ok(existsSync(path.join(home, '.config/veyra-assistant/webdata')));
    const second = await startProgram({ home });
    try {
      assert.equal(await second.cdp.eval(`localStorage.getItem('e2e-probe')`), 'kept');
    } finally {
      await second.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
});
