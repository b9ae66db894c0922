// A stranger's web server inside the program's network namespace (see
// stranger-server.mjs): what a page from elsewhere would try in the window, and
// every request that reached it.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { inNetns, waitForLine } from './netns.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);

// Resolves to { origin, requests() -> [{ method, path, body }], stop() }.
export async function startStranger(ns, pageFile) {
  const [c, a] = inNetns(ns, process.execPath, [path.join(here, 'stranger-server.mjs'), pageFile]);
  const child = spawn(c, a, { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const seen = [];
  let pending = '';
  child.stdout.on('data', (d) => {
    pending += d;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (line.startsWith('{')) seen.push(JSON.parse(line));
    }
  });
  const stop = async () => {
    child.stdin.end();
    await Promise.race([exited, new Promise((r) => setTimeout(r, 3000))]);
    try { child.kill('SIGKILL'); } catch { /* gone */ }
  };
  try {
    const m = await waitForLine(child, /port=(\d+)\n/, 15000, 'the stranger\'s server');
    return { origin: `http://127.0.0.1:${m[1]}`, requests: () => [...seen], stop };
  } catch (e) {
    await stop();
    throw e;
  }
}
