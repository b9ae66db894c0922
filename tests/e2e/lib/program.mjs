// Starts the real program on a private X server with Qt WebEngine's remote
// debugging on a free loopback port, and hands back a protocol client on its page.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { CDP } from './cdp.mjs';

export const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');

export function programPath() {
  const p = process.env.VEYRA_PROGRAM || path.join(repo, 'build/src/ui/veyra-assistant');
  if (!existsSync(p)) throw new Error(`program not built: ${p}`);
  return p;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function fetchJson(url) {
  const r = await fetch(url);
  return r.json();
}

// opts.home: the HOME of the run (a fresh folder when absent); opts.lang: the
// desktop language (LANG/LANGUAGE).
// A private X server; resolves to { display, stop }.
async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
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
    async stop() {
      xvfb.kill('SIGTERM');
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
    },
  };
}

export async function startProgram(opts = {}) {
  const home = opts.home || mkdtempSync(path.join(tmpdir(), 'veyra-e2e-home-'));
  const port = await freePort();
  const x = await startXvfb();
  const env = {
    ...process.env,
    DISPLAY: x.display,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --no-sandbox',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    // No keyring in the test session: an unreachable bus makes the store fail at
    // once (and logged), instead of autolaunching daemons that outlive the test.
    DBUS_SESSION_BUS_ADDRESS: opts.bus || 'unix:path=/nonexistent/veyra-e2e-bus',
    LANG: opts.lang || 'zh_CN.UTF-8',
    LANGUAGE: opts.lang ? opts.lang.split('.')[0] : 'zh_CN',
  };
  // A group of its own, so the web engine's helper processes go with it.
  const startedAt = Date.now(); // the program's own start, after its X server is up
  const child = spawn(programPath(), [], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const cleanUp = async () => {
    kill(child, 'SIGKILL');
    await x.stop();
    if (!opts.home) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  };

  const base = `http://127.0.0.1:${port}`;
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
  const cdp = await CDP.open(target.webSocketDebuggerUrl);
  await cdp.send('Runtime.enable');
  return {
    cdp,
    home,
    startedAt,
    output: () => output,
    exited,
    // Closes the program as a session end would (SIGTERM to the program alone, with
    // its display still there), then takes down whatever is left.
    async stop() {
      cdp.close();
      try { process.kill(child.pid, 'SIGTERM'); } catch { /* gone */ }
      await Promise.race([exited, new Promise((r) => setTimeout(r, 10000))]);
      await cleanUp();
    },
  };
}

function kill(child, signal = 'SIGTERM') {
  try { process.kill(-child.pid, signal); } catch { /* gone */ }
}
