// Network namespaces for whole-program tests: the program and whatever stands in
// for the outside world run in a namespace of the test's own, so nothing the
// program sends can leave the machine. A tablet started with --usb brings its own
// client namespace (there the tablet is 10.11.99.1); a test without a tablet gets a
// namespace with loopback only. Ports inside are reached from the test through a
// relay: a unix socket crosses namespaces, a loopback listener on the host side
// pipes to it.
import { execFileSync, spawn } from 'node:child_process';
import { createServer, connect } from 'node:net';
import { mkdtempSync, rmSync, statSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const prefix = 'veyra-e2e-';
let made = 0;

function ip(...args) {
  return execFileSync('ip', args, { encoding: 'utf8', timeout: 15000, stdio: ['ignore', 'pipe', 'pipe'] });
}

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return e.code === 'EPERM'; }
}

// Namespaces left by an earlier run that was killed: their owner is gone.
function removeStale() {
  let names = [];
  try { names = readdirSync('/run/netns'); } catch { return; }
  for (const n of names) {
    const m = n.match(/^veyra-e2e-(\d+)-\d+$/);
    if (m && !alive(Number(m[1]))) { try { ip('netns', 'del', n); } catch { /* raced */ } }
  }
}

// A namespace with loopback up and nothing else: no route leaves it.
export function createNetns() {
  removeStale();
  const name = `${prefix}${process.pid}-${++made}`;
  ip('netns', 'add', name);
  try {
    ip('-n', name, 'link', 'set', 'lo', 'up');
  } catch (e) {
    ip('netns', 'del', name);
    throw e;
  }
  return {
    name,
    remove() { try { ip('netns', 'del', name); } catch { /* already gone */ } },
  };
}

// The argv that runs cmd inside ns (ip netns exec replaces itself with cmd, so the
// child's pid is the command's own).
export function inNetns(ns, cmd, args = []) {
  return ['ip', ['netns', 'exec', ns, cmd, ...args]];
}

// The namespace a process runs in, as the kernel names it ("net:[inode]"), and the
// inode of a named namespace: equal when the process runs there.
export function processNetns(pid) {
  return execFileSync('readlink', [`/proc/${pid}/ns/net`], { encoding: 'utf8', timeout: 5000 }).trim();
}
export function netnsId(ns) {
  return `net:[${statSync(`/run/netns/${ns}`).ino}]`;
}

// Runs a short command inside ns and returns its output (throws on failure).
export function execIn(ns, cmd, args = [], timeout = 30000) {
  const [c, a] = inNetns(ns, cmd, args);
  return execFileSync(c, a, { encoding: 'utf8', timeout, stdio: ['ignore', 'pipe', 'pipe'] });
}

// Waits for a line matching re on a child's stdout, bounded; the child ending
// first is an error with what it said.
export function waitForLine(child, re, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    let out = '';
    let err = '';
    const timer = setTimeout(() => done(new Error(`${what}: no answer within ${timeoutMs} ms ${err}`)), timeoutMs);
    const onData = (d) => {
      out += d;
      const m = out.match(re);
      if (m) done(null, m);
    };
    const onErr = (d) => { err += d; };
    const onExit = (code) => done(new Error(`${what} ended (${code}): ${err}`));
    function done(e, m) {
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.stderr?.off('data', onErr);
      child.off('exit', onExit);
      if (e) reject(e); else resolve(m);
    }
    child.stdout.on('data', onData);
    child.stderr?.on('data', onErr);
    child.on('exit', onExit);
  });
}

// A node script of the test's own run as a server inside the namespace: each JSON
// line it prints is a request it saw; closing its standard input ends it. Resolves,
// once its output matched `ready`, to { match, requests(), stop() }; `cleanUp` runs
// after it ended (also when it never became ready).
export async function startNetnsServer(ns, script, args, ready, what, cleanUp = () => {}) {
  const [c, a] = inNetns(ns, process.execPath, [script, ...args]);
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
    cleanUp();
  };
  try {
    const match = await waitForLine(child, ready, 15000, what);
    return { match, requests: () => [...seen], stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Makes 127.0.0.1:innerPort of ns reachable at 127.0.0.1:hostPort here. Without
// innerPort the relay picks a free port inside ns. Resolves to
// { hostPort, innerPort, stop() }.
export async function startRelay(ns, innerPort) {
  const dir = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-relay-'));
  const sock = path.join(dir, 'relay.sock');
  const [c, a] = inNetns(ns, process.execPath, [path.join(here, 'relay.mjs'), sock, ...(innerPort ? [String(innerPort)] : [])]);
  const child = spawn(c, a, { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let server;
  const stop = async () => {
    server?.close();
    child.stdin.end();
    await Promise.race([exited, new Promise((r) => setTimeout(r, 3000))]);
    try { child.kill('SIGKILL'); } catch { /* gone */ }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const m = await waitForLine(child, /port=(\d+)\n/, 15000, 'the relay');
    server = createServer((inbound) => {
      const out = connect(sock);
      inbound.pipe(out);
      out.pipe(inbound);
      const end = () => { inbound.destroy(); out.destroy(); };
      for (const s of [inbound, out]) { s.on('error', end); s.on('close', end); }
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, '127.0.0.1', resolve);
    });
    return { hostPort: server.address().port, innerPort: Number(m[1]), stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Tries a TCP connection to each address from inside ns and returns how each
// ended: { 'addr port': 'connected' | error code }. An address without a route
// fails at once, before any packet leaves.
export function tryConnectFrom(ns, targets) {
  const script = `
    const net = require('node:net');
    const targets = ${JSON.stringify(targets)};
    const out = {};
    let left = targets.length;
    for (const [host, port] of targets) {
      const s = net.connect({ host, port, timeout: 3000 });
      const end = (r) => { if (!((host + ' ' + port) in out)) { out[host + ' ' + port] = r; s.destroy(); if (--left === 0) console.log(JSON.stringify(out)); } };
      s.on('connect', () => end('connected'));
      s.on('timeout', () => end('timeout'));
      s.on('error', (e) => end(e.code));
    }`;
  return JSON.parse(execIn(ns, process.execPath, ['-e', script], 15000));
}
