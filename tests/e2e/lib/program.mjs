// Starts the real program on a private X server, inside a network namespace of
// the test's own (see netns.mjs), with Qt WebEngine's remote debugging reached
// through a relay, and hands back a protocol client on its page.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { CDP } from './cdp.mjs';
import { createNetns, inNetns, startRelay } from './netns.mjs';

export const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');

export function programPath() {
  const p = process.env.VEYRA_PROGRAM || path.join(repo, 'build/src/ui/veyra-assistant');
  if (!existsSync(p)) throw new Error(`program not built: ${p}`);
  return p;
}

async function fetchJson(url) {
  const r = await fetch(url, { signal: AbortSignal.timeout(5000) });
  return r.json();
}

// A private X server; resolves to { display, stop }.
// The screen's pixels are kept in fbdir as an XWD file (see screenPixels); the
// root window is black, so the program's window is what is not.
async function startXvfb() {
  const fbdir = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-fb-'));
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp', '-br', '-nocursor', '-fbdir', fbdir], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 15000);
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  const exited = new Promise((resolve) => xvfb.on('exit', resolve));
  return {
    display,
    screenFile: path.join(fbdir, 'Xvfb_screen0'),
    async stop() {
      xvfb.kill('SIGTERM');
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
      rmSync(fbdir, { recursive: true, force: true });
    },
  };
}

// What the X server shows, read from its frame buffer file (XWD, 32 bits a
// pixel): { width, height, at(x, y) -> 0xRRGGBB }.
export function screenPixels(file) {
  const b = readFileSync(file);
  const u32 = (o) => b.readUInt32BE(o);
  const headerSize = u32(0);
  const width = u32(16);
  const height = u32(20);
  const lsb = u32(28) === 0;
  const bpp = u32(44);
  const bytesPerLine = u32(48);
  const ncolors = u32(76);
  if (bpp !== 32) throw new Error(`unexpected ${bpp} bits a pixel`);
  const data = headerSize + ncolors * 12;
  return {
    width,
    height,
    at(x, y) {
      const o = data + y * bytesPerLine + x * 4;
      return (lsb ? b.readUInt32LE(o) : b.readUInt32BE(o)) & 0xffffff;
    },
  };
}

// The program's window on the screen: the box of pixels that are not the black
// root, and how many different colours it holds.
export function windowOnScreen(file) {
  const s = screenPixels(file);
  let x0 = s.width, y0 = s.height, x1 = -1, y1 = -1;
  for (let y = 0; y < s.height; y += 2)
    for (let x = 0; x < s.width; x += 2)
      if (s.at(x, y) !== 0) { x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y); }
  // Pixels that are not the window's most common colour: text, rules and cards.
  const counts = new Map();
  for (let y = y0; y <= y1; y++) for (let x = x0; x <= x1; x++) { const c = s.at(x, y); counts.set(c, (counts.get(c) || 0) + 1); }
  let most = 0;
  for (const n of counts.values()) most = Math.max(most, n);
  const area = x1 < 0 ? 0 : (x1 - x0 + 1) * (y1 - y0 + 1);
  return { x: x0, y: y0, width: x1 - x0 + 1, height: y1 - y0 + 1, colours: counts.size, drawn: area - most };
}

// opts.home: the HOME of the run (a fresh folder when absent); opts.lang: the
// desktop language (LANG/LANGUAGE); opts.env: more environment, or other values;
// opts.netns: the network namespace to run in (a tablet's client_netns), else one
// with loopback only made for this run; opts.program: another build of the program.
export async function startProgram(opts = {}) {
  const home = opts.home || mkdtempSync(path.join(tmpdir(), 'veyra-e2e-home-'));
  const own = opts.netns ? null : createNetns();
  const netns = opts.netns || own.name;
  let relay;
  let x;
  try {
    relay = await startRelay(netns);
    x = await startXvfb();
  } catch (e) {
    await relay?.stop();
    own?.remove();
    if (!opts.home) rmSync(home, { recursive: true, force: true });
    throw e;
  }
  const env = {
    ...process.env,
    DISPLAY: x.display,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --no-sandbox',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${relay.innerPort}`,
    // No keyring in the test session: an unreachable bus makes the store fail at
    // once (and logged), instead of autolaunching daemons that outlive the test.
    DBUS_SESSION_BUS_ADDRESS: opts.bus || 'unix:path=/nonexistent/veyra-e2e-bus',
    LANG: opts.lang || 'zh_CN.UTF-8',
    LANGUAGE: opts.lang ? opts.lang.split('.')[0] : 'zh_CN',
    ...(opts.env || {}),
  };
  // A group of its own, so the web engine's helper processes go with it.
  const startedAt = Date.now(); // the program's own start, after its X server is up
  const [cmd, args] = inNetns(netns, opts.program || programPath());
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const cleanUp = async () => {
    kill(child, 'SIGKILL');
    await x.stop();
    await relay.stop();
    own?.remove();
    if (!opts.home) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  };

  const base = `http://127.0.0.1:${relay.hostPort}`;
  let target;
  const until = Date.now() + 30000;
  while (!target) {
    if (Date.now() > until) {
      await cleanUp();
      throw new Error(`program did not open its page:\n${output}`);
    }
    try {
      const list = await fetchJson(`${base}/json`);
      target = list.find((t) => t.type === 'page' && t.url.startsWith('app://'));
    } catch { /* not listening yet */ }
    if (!target) await new Promise((r) => setTimeout(r, 200));
  }
  // The page names its socket by the port inside the namespace; the relay's is here.
  const ws = new URL(target.webSocketDebuggerUrl);
  ws.host = `127.0.0.1:${relay.hostPort}`;
  const cdp = await CDP.open(ws.href);
  await cdp.send('Runtime.enable');
  // The page's Content-Security-Policy is as strict as the page is: a refusal
  // means the page broke it, and fails the test when the program stops, unless
  // the test provoked it on purpose and said so (allowCsp). Log.enable also
  // replays what was reported before this client attached.
  const csp = [];
  const allowed = [];
  const consoleLines = [];
  cdp.onEvent((m) => {
    const t = m.method === 'Log.entryAdded' ? m.params.entry.text
      : m.method === 'Runtime.consoleAPICalled' ? (m.params.args || []).map((a) => a.value ?? a.description ?? '').join(' ')
        : null;
    if (t === null) return;
    consoleLines.push(t);
    if (/Content Security Policy/i.test(t)) csp.push(t);
  });
  await cdp.send('Log.enable');
  return {
    cdp,
    home,
    netns,
    pid: child.pid,
    startedAt,
    screenFile: x.screenFile,
    display: x.display,
    output: () => output,
    exited,
    // Content-Security-Policy refusals seen so far; allowCsp(re) lets those that
    // match re pass at stop.
    cspReports: () => [...csp],
    // Everything the page's console and the engine's log said so far.
    consoleLines: () => [...consoleLines],
    allowCsp(re) { allowed.push(re); },
    // Closes the program as a session end would (SIGTERM to the program alone, with
    // its display still there), then takes down whatever is left.
    // Throws when the page broke its Content-Security-Policy during the run.
    async stop() {
      cdp.close();
      try { process.kill(child.pid, 'SIGTERM'); } catch { /* gone */ }
      await Promise.race([exited, new Promise((r) => setTimeout(r, 10000))]);
      await cleanUp();
      const broken = csp.filter((t) => !allowed.some((re) => re.test(t)));
      if (broken.length > 0) throw new Error(`the page broke its Content-Security-Policy:\n${broken.join('\n')}`);
    },
  };
}

function kill(child, signal = 'SIGTERM') {
  try { process.kill(-child.pid, signal); } catch { /* gone */ }
}
