// veyra-cli as a user runs it, against simulated tablets on the USB link: the
// program runs in the tablet's client namespace, where the tablet is 10.11.99.1,
// its default address, and nothing else is reachable. Needs root; skips otherwise.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startTablet, simAvailable } from '../e2e/lib/sim.mjs';
import { createNetns } from '../e2e/lib/netns.mjs';
import { factoryBundle } from '../e2e/lib/release.mjs';

const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const cli = process.env.VEYRA_CLI || path.join(repo, 'build/src/cli/veyra-cli');
const skip = !simAvailable() ? 'needs root for the simulated tablets' : (!existsSync(cli) ? `${cli} not built` : false);

const work = mkdtempSync(path.join(tmpdir(), 'veyra-cli-test-'));
const tablets = {};
const outputs = [];   // every byte any run printed, for the secrets check
const homes = [];     // every home a run used (their audit logs too)
const secrets = new Set(['wrong-password-9c1e']);

// A fresh user: configuration, cache and home of its own, no keychain (no session bus).
function newHome(name) {
  const home = path.join(work, name);
  mkdirSync(home, { recursive: true });
  homes.push(home);
  return home;
}

// Runs veyra-cli inside ns; resolves to { code, signal, stdout, stderr, child }.
// onStdout(text, child) sees the output as it comes.
function runCli(ns, args, { home, env = {}, input, onStdout, limitMs = 600000 } = {}) {
  const full = {
    PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'), LANG: 'C.UTF-8', ...env,
  };
  const child = spawn('ip', ['netns', 'exec', ns, cli, ...args], { env: full, stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; onStdout?.(stdout, child); });
  child.stderr.on('data', (d) => { stderr += d; });
  if (input !== undefined) child.stdin.end(input); else child.stdin.end();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`veyra-cli ${args.join(' ')}: no end within ${limitMs} ms\n${stdout}\n${stderr}`)); }, limitMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      // Wait for the pipes to drain.
      setImmediate(() => {
        outputs.push(stdout, stderr);
        resolve({ code, signal, stdout, stderr });
      });
    });
  });
}

// Runs veyra-cli inside ns on a terminal of its own (script(1) gives it one);
// resolves to { code, output } with everything the terminal received.
function runOnTerminal(ns, args, { home, env = {}, limitMs = 600000 } = {}) {
  const full = {
    PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'), LANG: 'C.UTF-8', TERM: 'xterm', ...env,
  };
  const quote = (a) => `'${String(a).replace(/'/g, "'\\''")}'`;
  const command = ['ip', 'netns', 'exec', ns, cli, ...args].map(quote).join(' ');
  const child = spawn('script', ['-qfec', command, '/dev/null'], { env: full, stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`veyra-cli ${args.join(' ')} on a terminal: no end within ${limitMs} ms\n${output}`)); }, limitMs);
    child.on('exit', (code) => {
      clearTimeout(timer);
      setImmediate(() => {
        outputs.push(output);
        resolve({ code, output });
      });
    });
  });
}

// Every stdout line of a --json run is one JSON object; the last is the result.
function jsonLines(r) {
  const lines = r.stdout.split('\n').filter((l) => l !== '');
  const events = lines.map((l) => {
    try { return JSON.parse(l); } catch { assert.fail(`not a JSON line: ${l}`); }
  });
  assert.ok(events.length > 0, 'no output');
  const last = events.at(-1);
  assert.equal(last.event, 'result', `last line is not the result: ${lines.at(-1)}`);
  assert.equal(events.filter((e) => e.event === 'result').length, 1, 'more than one result line');
  return { events, result: last };
}

// The fingerprint a first contact names when nobody can confirm it, then a run
// that trusts exactly that key. Returns the fingerprint.
async function trustTablet(t, home) {
  const first = await runCli(t.client_netns, ['status', '--json'], { home, env: { VEYRA_PASSWORD: t.password } });
  assert.equal(first.code, 3, first.stdout + first.stderr);
  const { result } = jsonLines(first);
  assert.equal(result.kind, 'host-key');
  const fp = result.error.match(/SHA256:[A-Za-z0-9+/=]+/)?.[0];
  assert.ok(fp, `no fingerprint named: ${result.error}`);
  return fp;
}

function startTabletAsync(profile, name, extra) {
  return new Promise((resolve, reject) => {
    setImmediate(() => {
      try { resolve(startTablet(profile, name, extra)); } catch (e) { reject(e); }
    });
  });
}

before(async () => {
  if (skip) return;
  // Started one after the other: each start builds or checks the profile's root tree.
  for (const [key, profile, extra] of [['rm2', 'rm2', []], ['rmpp', 'rmpp', []], ['rmppm', 'rmppm', []],
    ['android', 'rmppm', ['--android']]]) {
    tablets[key] = await startTabletAsync(profile, `cli-${key}`, ['--usb', ...extra]);
    secrets.add(tablets[key].password);
  }
});

after(() => {
  for (const t of Object.values(tablets)) t.stop();
  rmSync(work, { recursive: true, force: true });
});

test('status on each profile: a new host key is refused by name, then trusted exactly', { skip }, async () => {
  const want = {
    rm2: { modelKey: 'rm2', arch: 'armv7l', inAndroidMode: false },
    rmpp: { modelKey: 'rmpp', arch: 'aarch64', inAndroidMode: false },
    rmppm: { modelKey: 'rmppm', arch: 'aarch64', inAndroidMode: false },
    android: { inAndroidMode: true },
  };
  for (const [key, expect] of Object.entries(want)) {
    const t = tablets[key];
    const home = newHome(`status-${key}`);
    const fp = await trustTablet(t, home);
    // A key the user did not name is still refused.
    const other = await runCli(t.client_netns, ['status', '--json', '--trust-host-key', 'SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'],
      { home, env: { VEYRA_PASSWORD: t.password } });
    assert.equal(other.code, 3, key);
    const r = await runCli(t.client_netns, ['status', '--json', '--trust-host-key', fp], { home, env: { VEYRA_PASSWORD: t.password } });
    assert.equal(r.code, 0, `${key}: ${r.stdout}${r.stderr}`);
    const { events, result } = jsonLines(r);
    assert.ok(events.some((e) => e.event === 'state' && e.state === 'connected'), key);
    assert.ok(events.some((e) => e.event === 'log' && /^\d\d:\d\d:\d\d {2}/.test(e.line)), key);
    for (const [k, v] of Object.entries(expect)) assert.equal(result.result[k], v, `${key}.${k}`);
    // The key is recorded now: the next run needs no flag, and the human form
    // prints the record.
    const again = await runCli(t.client_netns, ['status'], { home, env: { VEYRA_PASSWORD: t.password } });
    assert.equal(again.code, 0, again.stderr);
    assert.match(again.stdout, /modelKey: /);
    t.fingerprint = fp;
  }
});

test('install Veyra from a file with --yes --json: events parse, the result is last, the tablet has Veyra', { skip }, async () => {
  const t = tablets.rmpp;
  const home = newHome('install');
  const bundle = factoryBundle('veyra', path.join(work, 'bundle-aarch64'), ['--arch', 'aarch64']);
  const fp = t.fingerprint ?? await trustTablet(t, home);
  const r = await runCli(t.client_netns, ['install', 'veyra', '--bundle', bundle, '--yes', '--json', '--lang', 'en', '--trust-host-key', fp],
    { home, env: { VEYRA_PASSWORD: t.password } });
  assert.equal(r.code, 0, r.stdout + r.stderr);
  const { events, result } = jsonLines(r);
  assert.equal(result.ok, true);
  assert.equal(result.command, 'install');
  const logs = events.filter((e) => e.event === 'log').map((e) => e.line);
  assert.ok(logs.some((l) => l.endsWith('===== Install Veyra started =====')), logs.join('\n'));
  assert.ok(logs.some((l) => l.endsWith('✓ Install Veyra done')), logs.join('\n'));
  const plan = events.find((e) => e.event === 'plan');
  assert.equal(plan?.plan.arch, 'aarch64');
  // The state read after the job, and the tablet itself.
  const status = events.filter((e) => e.event === 'status').at(-1);
  assert.equal(status?.info.veyraInstalled, true);
  assert.equal(t.exec('sh', '-c', 'test -s /etc/systemd/system/xochitl.service.d/zz-tovikan.conf && systemctl is-active xochitl.service').trim(), 'active');
});

// The transfer's "progress" events: what moves, with bytes of the plan's total.
function transferEvents(events) {
  return events.filter((e) => e.event === 'progress' && e.what === 'transfer');
}

test('a transfer over a slow link reports growing byte counts up to the planned total (--json and on a terminal)', { skip }, async () => {
  const t = tablets.rmpp;
  const home = newHome('progress');
  // Ten incompressible megabytes over a link of 4 Mbit/s: the transfer takes long
  // enough for many reports whatever the machine's load.
  const bundle = factoryBundle('veyra', path.join(work, 'bundle-aarch64-pad'), ['--arch', 'aarch64', '--pad-mb', '10']);
  const fp = t.fingerprint ?? await trustTablet(t, home);
  const args = ['install', 'veyra', '--bundle', bundle, '--yes', '--lang', 'en', '--trust-host-key', fp];
  t.fault('rate', '4000');
  let r;
  try {
    r = await runCli(t.client_netns, [...args, '--json'], { home, env: { VEYRA_PASSWORD: t.password } });
  } finally {
    t.fault('restore');
  }
  assert.equal(r.code, 0, r.stdout + r.stderr);
  const { events } = jsonLines(r);
  const total = events.find((e) => e.event === 'plan')?.plan.totalBytes;
  assert.ok(total > 10 << 20, `plan total ${total}`);
  const sent = transferEvents(events);
  assert.ok(sent.length >= 5, `only ${sent.length} transfer reports`);
  for (const e of sent) {
    assert.deepEqual(Object.keys(e), ['event', 'done', 'total', 'rate', 'secondsLeft', 'what']);
    assert.equal(e.total, total);
    assert.ok(Number.isInteger(e.done) && Number.isInteger(e.rate) && Number.isInteger(e.secondsLeft), JSON.stringify(e));
  }
  for (let i = 1; i < sent.length; i++) assert.ok(sent[i].done >= sent[i - 1].done, `went back at ${i}: ${sent.map((e) => e.done)}`);
  assert.ok(new Set(sent.map((e) => e.done)).size >= 4, `too few distinct counts: ${sent.map((e) => e.done)}`);
  assert.equal(sent.at(-1).done, total);
  assert.equal(sent.at(-1).secondsLeft, 0);
  assert.ok(sent.some((e) => e.rate > 0 && e.secondsLeft > 0), 'no report gave a rate and a time left');
  // They belong between the transfer's start and end lines.
  const at = (re) => events.findIndex((e) => e.event === 'log' && re.test(e.line));
  const first = events.indexOf(sent[0]), last = events.indexOf(sent.at(-1));
  assert.ok(at(/Transferring files \(/) < first && last < at(/Transfer done \(/), 'reports outside the transfer');

  // On a terminal: the bar is redrawn in place and cleared before each line, so
  // every line shows whole; it ends as a line of its own at 100 %.
  const pty = await runOnTerminal(t.client_netns, args, { home, env: { VEYRA_PASSWORD: t.password } });
  assert.equal(pty.code, 0, pty.output);
  assert.match(pty.output, /\r\x1b\[K\[#*-*\] +\d+% Sent /);
  const shown = pty.output.split(/\r?\n/).map((l) => l.split('\r').at(-1).replace(/^\x1b\[K/, ''));
  assert.ok(shown.some((l) => /^\[#{30}\] 100% Sent /.test(l)), `no finished bar:\n${shown.join('\n')}`);
  for (const l of shown) {
    if (/\d\d:\d\d:\d\d {2}/.test(l)) assert.match(l, /^\d\d:\d\d:\d\d {2}/, `a line shares its row with the bar: ${JSON.stringify(l)}`);
  }
  assert.match(pty.output, /✓ Install Veyra done/);
});

test('Ctrl-C in the middle of the transfer cancels, leaves the tablet clean and exits 130', { skip }, async () => {
  const t = tablets.rmppm;
  const home = newHome('sigint');
  const bundle = factoryBundle('veyra', path.join(work, 'bundle-aarch64-int'), ['--arch', 'aarch64']);
  t.fault('slow', '400');
  let sent = false;
  let r;
  try {
    r = await runCli(t.client_netns, ['install', 'veyra', '--bundle', bundle, '--yes', '--lang', 'en', '--trust-host-key', t.fingerprint],
      {
        home, env: { VEYRA_PASSWORD: t.password },
        onStdout: (out, child) => {
          if (!sent && out.includes('Transferring files (')) {
            sent = true;
            setTimeout(() => child.kill('SIGINT'), 300);
          }
        },
      });
  } finally {
    t.fault('restore');
  }
  assert.ok(sent, `the transfer never started:\n${r.stdout}\n${r.stderr}`);
  assert.equal(r.code, 130, r.stdout + r.stderr);
  assert.match(r.stderr, /Cancelling… waiting for the tablet side to settle/);
  // Not a terminal: plain lines, never a bar's control characters.
  assert.doesNotMatch(r.stderr + r.stdout, /[\r\x1b]/);
  assert.match(r.stdout, /✓ Undone: no unchecked drop-in in either layer of \/etc\n.*✗ Install Veyra cancelled\n/);
  assert.doesNotMatch(r.stdout, /✓ Install Veyra done/);
  // Nothing of the job runs on; the next boot is the stock one; the interface runs.
  let left = 'x';
  for (let i = 0; i < 40 && left !== ''; i++) {
    left = t.exec('sh', '-c', "ps -eo args | grep -E '^(tar -x|bash -s|sh -c .*tar)|QMLDIFF|guard' | grep -v grep; true").trim();
    if (left !== '') await new Promise((res) => setTimeout(res, 500));
  }
  assert.equal(left, '');
  assert.equal(t.exec('sh', '-c', 'test -e /etc/systemd/system/xochitl.service.d/zz-tovikan.conf && echo present || echo missing').trim(), 'missing');
  assert.equal(t.exec('sh', '-c', 'mkdir -p /tmp/chk && mount --bind / /tmp/chk && { test -e /tmp/chk/etc/systemd/system/xochitl.service.d/zz-tovikan.conf && echo present || echo missing; }; umount /tmp/chk; rmdir /tmp/chk').trim(), 'missing');
  assert.equal(t.exec('sh', '-c', 'systemctl is-active xochitl.service; true').trim(), 'active');
  // And so the program sees it: the interface runs without Veyra.
  const s = await runCli(t.client_netns, ['status', '--json'], { home, env: { VEYRA_PASSWORD: t.password } });
  assert.equal(s.code, 0, s.stdout + s.stderr);
  const info = jsonLines(s).result.result;
  assert.equal(info.veyraActive, false);
  assert.equal(info.xochitlActive, true);
});

test('wrong password, unreachable host and changed host key: a clear message and exit 3, in both languages', { skip }, async () => {
  const t = tablets.rm2;
  const lonely = createNetns();  // loopback only: 10.11.99.1 has no route
  try {
    // A recorded key that is not the tablet's: a changed host key.
    const keyDir = mkdtempSync(path.join(work, 'otherkey-'));
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(keyDir, 'k')]);
    const otherKey = readFileSync(path.join(keyDir, 'k.pub'), 'utf8').split(' ').slice(0, 2).join(' ');
    const cases = [
      { name: 'wrong password', ns: t.client_netns, env: { VEYRA_PASSWORD: 'wrong-password-9c1e' }, trust: true,
        en: /The tablet refused the password/, zh: /设备拒绝了这个密码/ },
      { name: 'unreachable', ns: lonely.name, env: { VEYRA_PASSWORD: t.password },
        en: /Cannot reach the tablet at 10\.11\.99\.1/, zh: /连不上 10\.11\.99\.1 上的设备/ },
      { name: 'changed host key', ns: t.client_netns, env: { VEYRA_PASSWORD: t.password }, knownHosts: `10.11.99.1 ${otherKey}\n`,
        en: /does not match the recorded one[^]*--trust-host-key SHA256:/, zh: /与记录的不一致[^]*--trust-host-key SHA256:/, namesKey: true },
    ];
    for (const c of cases) {
      for (const lang of ['en', 'zh']) {
        const home = newHome(`err-${c.name.replace(/ /g, '-')}-${lang}`);
        if (c.knownHosts) {
          mkdirSync(path.join(home, 'config/veyra-assistant'), { recursive: true });
          writeFileSync(path.join(home, 'config/veyra-assistant/known_hosts'), c.knownHosts);
        }
        const args = ['status', '--lang', lang, ...(c.trust ? ['--trust-host-key', t.fingerprint] : [])];
        const r = await runCli(c.ns, args, { home, env: c.env });
        assert.equal(r.code, 3, `${c.name} ${lang}: ${r.stdout}${r.stderr}`);
        assert.match(r.stderr, c[lang], `${c.name} ${lang}`);
        if (c.namesKey) assert.ok(r.stderr.includes(t.fingerprint), `${c.name} ${lang}: the tablet's fingerprint is not named\n${r.stderr}`);
        // The same in JSON: the kind a script branches on.
        const j = await runCli(c.ns, [...args, '--json'], { home, env: c.env });
        assert.equal(j.code, 3);
        const kind = { 'wrong password': 'bad-password', unreachable: 'unreachable', 'changed host key': 'host-key' }[c.name];
        assert.equal(jsonLines(j).result.kind, kind, `${c.name} ${lang}`);
      }
    }
    // The changed key, named exactly, is accepted and recorded.
    const home = newHome('err-changed-trusted');
    mkdirSync(path.join(home, 'config/veyra-assistant'), { recursive: true });
    writeFileSync(path.join(home, 'config/veyra-assistant/known_hosts'), `10.11.99.1 ${otherKey}\n`);
    const ok = await runCli(t.client_netns, ['status', '--trust-host-key', t.fingerprint], { home, env: { VEYRA_PASSWORD: t.password } });
    assert.equal(ok.code, 0, ok.stderr);
  } finally {
    lonely.remove();
  }
});

test('the password from standard input; usage errors exit 2; --help lists the exit codes', { skip }, async () => {
  const t = tablets.rm2;
  const home = newHome('stdin');
  const r = await runCli(t.client_netns, ['status', '--password-stdin', '--trust-host-key', t.fingerprint], { home, input: `${t.password}\n` });
  assert.equal(r.code, 0, r.stderr);
  // Nothing to confirm on and no --yes: refused as usage, nothing done.
  const u = await runCli(t.client_netns, ['uninstall', 'veyra', '--trust-host-key', t.fingerprint], { home, env: { VEYRA_PASSWORD: t.password } });
  assert.equal(u.code, 2, u.stderr);
  assert.match(u.stderr, /add --yes/);
  for (const args of [['install'], ['install', 'windows'], ['nonsense'], ['status', '--lang', 'fr'], ['status', '--password', 'x']]) {
    const b = await runCli(t.client_netns, args, { home });
    assert.equal(b.code, 2, `${args.join(' ')}: ${b.stderr}`);
  }
  for (const lang of ['en', 'zh']) {
    const h = await runCli(t.client_netns, ['--help', '--lang', lang], { home });
    assert.equal(h.code, 0);
    assert.match(h.stdout, lang === 'en' ? /130 +cancelled/ : /130 +已取消/);
    for (const sub of ['status', 'install', 'plan', 'uninstall', 'repair', 'rescue', 'diagnostics', 'android', 'download', 'verify', 'forget-password', 'log-dir'])
      assert.match(h.stdout, new RegExp(`\\n +${sub} `), `${lang}: ${sub} missing from --help`);
  }
  const sub = await runCli(t.client_netns, ['android', 'apk', '--help'], { home });
  assert.equal(sub.code, 0);
  assert.match(sub.stdout, /files/);
});

test('parse errors in the user\'s language (--lang, else the locale), exit 2, and as the result with --json', { skip: existsSync(cli) ? false : `${cli} not built` }, () => {
  const home = mkdtempSync(path.join(work, 'usage-'));
  const run = (args, lang) => spawnSync(cli, args, {
    env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'), XDG_CACHE_HOME: path.join(home, 'cache'), LANG: lang },
    encoding: 'utf8', timeout: 60000,
  });
  const cases = [
    // [arguments, locale, first line on standard error]
    [['--bogus', 'status'], 'zh_CN.UTF-8', '错误: 不认识的参数: --bogus'],
    [['--bogus', 'status'], 'C.UTF-8', 'Error: unexpected argument: --bogus'],
    [['status', '--host'], 'zh_CN.UTF-8', '错误: --host 缺少值'],
    [['--lang', 'zh', 'status', '--host'], 'C.UTF-8', '错误: --host 缺少值'],
    [['--lang', 'en', 'status', '--host'], 'zh_CN.UTF-8', 'Error: --host needs a value'],
    [['install'], 'zh_CN.UTF-8', '错误: 缺少 what'],
    [['install', 'windows'], 'zh_CN.UTF-8', '错误: what: 不支持 windows, 可选: veyra,android'],
    [['install', 'veyra', '--bundle', '/nonexistent/b.zip'], 'zh_CN.UTF-8', '错误: --bundle: 文件不存在: /nonexistent/b.zip'],
    [['--lang', 'fr', 'status'], 'zh_CN.UTF-8', '错误: --lang: 不支持 fr, 可选: zh,en'],
    [[], 'zh_CN.UTF-8', '错误: 缺少子命令'],
  ];
  for (const [args, lang, first] of cases) {
    const r = run(args, lang);
    const what = `${args.join(' ')} (${lang})`;
    assert.equal(r.status, 2, `${what}: ${r.stderr}`);
    const lines = r.stderr.split('\n');
    assert.equal(lines[0], first, what);
    assert.equal(lines[1], /^错误/.test(first) ? '运行 veyra-cli --help 查看用法。' : 'Run veyra-cli --help for usage.', what);
    assert.equal(r.stdout, '', what);
  }
  // With --json the error is also the one result line a script reads.
  const j = run(['status', '--json', '--host'], 'zh_CN.UTF-8');
  assert.equal(j.status, 2);
  const { result } = jsonLines({ stdout: j.stdout });
  assert.deepEqual({ ok: result.ok, exit: result.exit, kind: result.kind, error: result.error },
    { ok: false, exit: 2, kind: 'usage', error: '--host 缺少值' });
});

test('verify checks a bundle without a tablet: a sound one passes, a damaged one fails with exit 1', { skip }, async () => {
  const home = newHome('verify');
  const lonely = createNetns();
  try {
    for (const [variant, code] of [['ok', 0], ['crc-damage', 1], ['listed-missing', 1]]) {
      const file = factoryBundle('veyra', path.join(work, `verify-${variant}`), ['--variant', variant, '--arch', 'armv7l']);
      const r = await runCli(lonely.name, ['verify', file, '--json', '--lang', 'en'], { home });
      assert.equal(r.code, code, `${variant}: ${r.stdout}${r.stderr}`);
      const { result } = jsonLines(r);
      if (code === 0) assert.equal(result.result.component, 'veyra');
      else assert.equal(result.kind, 'failed', variant);
    }
  } finally {
    lonely.remove();
  }
});

test('nothing secret in any output or audit log', { skip }, () => {
  const texts = [...outputs];
  for (const home of homes) {
    const logs = path.join(home, 'config/veyra-assistant/logs');
    if (!existsSync(logs)) continue;
    for (const f of readdirSync(logs)) texts.push(readFileSync(path.join(logs, f), 'utf8'));
  }
  assert.ok(texts.length > 20, 'too few outputs collected');
  for (const s of secrets) {
    for (const text of texts) assert.ok(!text.includes(s), `a password appears in output:\n${text.slice(0, 2000)}`);
  }
});
