// The real program with a real keychain (a private session bus and
// gnome-keyring), connected to a simulated tablet with "Remember password": a
// proxy with a user name and password typed into the settings is kept in the
// keychain, and after the program closes no file it wrote under its home (the
// web engine's Local Storage and every other profile file, the audit log,
// settings, caches) holds the proxy's password or the tablet's, in any of the
// encodings the engine stores text in. Started again, the program has the proxy
// back, masked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startProgram } from './lib/program.mjs';
import { connect, fill, logText } from './lib/page.mjs';
import { simAvailable, startTablet } from './lib/sim.mjs';

const PASSWORD = 'Pr0xy-Secret-7q3v';
const PROXY = `http://alice:${PASSWORD}@127.0.0.1:3128`;
const BARE = 'http://127.0.0.1:3128';

const missing = ['/usr/bin/dbus-daemon', '/usr/bin/gnome-keyring-daemon', '/usr/bin/dbus-send'].find((t) => !existsSync(t));
const skip = !simAvailable() ? 'needs root to start a simulated tablet' : missing ? `${missing} is not installed` : false;

let dir;
let home;
let tablet;
let bus;
const daemons = [];

// A session bus of our own with an unlocked keyring on it; the program reaches it
// through its path socket from inside its network namespace.
async function startKeyring() {
  dir = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-keyring-'));
  mkdirSync(path.join(dir, 'home/.local/share'), { recursive: true });
  mkdirSync(path.join(dir, 'run'), { mode: 0o700 });
  bus = `unix:path=${path.join(dir, 'bus')}`;
  // The daemons end with the test: their stdin is this process's pipe.
  const busd = spawn('/usr/bin/dbus-daemon', ['--session', '--nofork', `--address=${bus}`], { stdio: ['pipe', 'ignore', 'ignore'] });
  daemons.push(busd);
  for (let i = 0; !existsSync(path.join(dir, 'bus')); i++) {
    if (i > 200) throw new Error('dbus-daemon did not come up');
    await new Promise((r) => setTimeout(r, 50));
  }
  const env = {
    ...process.env,
    DBUS_SESSION_BUS_ADDRESS: bus,
    HOME: path.join(dir, 'home'),
    XDG_DATA_HOME: path.join(dir, 'home/.local/share'),
    XDG_RUNTIME_DIR: path.join(dir, 'run'),
  };
  delete env.DISPLAY;
  const keyring = spawn('/usr/bin/gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  daemons.push(keyring);
  keyring.stdin.end('veyra-test-keyring');
  for (let i = 0; ; i++) {
    let out = '';
    try {
      out = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8', timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'] });
    } catch { /* not yet */ }
    if (out.includes('boolean true')) return;
    if (i > 200) throw new Error('gnome-keyring-daemon did not take the Secret Service name');
    await new Promise((r) => setTimeout(r, 50));
  }
}

before(async () => {
  if (skip) return;
  await startKeyring();
  tablet = startTablet('rm2', 'e2e-proxypw', ['--usb']);
  home = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-proxyhome-'));
});
after(() => {
  tablet?.stop();
  for (const d of daemons) d.kill('SIGKILL');
  if (dir) rmSync(dir, { recursive: true, force: true });
  if (home) rmSync(home, { recursive: true, force: true });
});

// Every regular file under root, with its path.
function filesUnder(root) {
  const out = [];
  for (const e of readdirSync(root, { withFileTypes: true })) {
    const p = path.join(root, e.name);
    if (e.isDirectory()) out.push(...filesUnder(p));
    else if (e.isFile() && statSync(p).size > 0) out.push(p);
  }
  return out;
}

// The forms a text can take in a file the program or its web engine wrote.
const forms = (s) => [Buffer.from(s, 'latin1'), Buffer.from(s, 'utf16le'), Buffer.from(encodeURIComponent(s), 'latin1')];
const holds = (buf, s) => forms(s).some((f) => buf.includes(f));

test('a proxy password goes to the keychain, never into a file under the program\'s home', { skip }, async () => {
  let prog = await startProgram({ lang: 'en_US.UTF-8', home, bus, netns: tablet.client_netns });
  try {
    const { cdp } = prog;
    // Settings open from the status card; the tablet's password is remembered.
    await cdp.waitFor(`!!document.querySelector('#chk-remember') && !document.querySelector('#chk-remember').disabled`, 30000, 'a keychain the page can use');
    await cdp.eval(`(() => { const r = document.querySelector('#chk-remember'); if (!r.checked) r.click(); return r.checked; })()`);
    await connect(cdp, tablet.password);
    await cdp.waitFor(`${logText}.includes('Password saved to the system keychain')`, 60000, 'the tablet\'s password saved');
    await cdp.eval(`document.querySelector('#btn-settings').click(), true`);
    await cdp.waitFor(`!!document.querySelector('#proxy')`, 15000, 'the settings');
    await fill(cdp, '#proxy', PROXY);
    await cdp.waitFor(`${logText}.includes(${JSON.stringify(`The proxy's user name and password are in the system keychain (${BARE})`)})`, 60000, 'the keychain\'s answer');
    await cdp.waitFor(`localStorage.getItem('proxy.manual') === ${JSON.stringify(BARE)}`, 15000, 'the stored proxy');
    assert.equal(await cdp.eval(`document.querySelector('#proxy').value`), 'http://alice:***@127.0.0.1:3128');
  } finally {
    await prog.stop();
  }

  const files = filesUnder(home);
  const leveldb = files.filter((f) => f.includes(`${path.sep}Local Storage${path.sep}leveldb${path.sep}`));
  assert.ok(leveldb.length > 0, `no Local Storage under ${home}:\n${files.join('\n')}`);
  // The grep sees what the page stored: the proxy without its credentials is there.
  assert.ok(leveldb.some((f) => holds(readFileSync(f), '127.0.0.1:3128')), 'the stored proxy is not found in Local Storage');
  const audit = files.filter((f) => /\.log$/.test(f) && f.includes('veyra-assistant'));
  assert.ok(audit.length > 0, `no audit log under ${home}:\n${files.join('\n')}`);
  const leaks = files.filter((f) => holds(readFileSync(f), PASSWORD) || holds(readFileSync(f), tablet.password));
  assert.deepEqual(leaks, [], 'files under the program\'s home holding a password');

  // Started again, the program has the proxy back from the keychain, shown masked.
  prog = await startProgram({ lang: 'en_US.UTF-8', home, bus, netns: tablet.client_netns });
  try {
    const { cdp } = prog;
    // The tablet's password comes back from the keychain too: no typing.
    await cdp.waitFor(`document.querySelector('#password')?.value === ${JSON.stringify(tablet.password)}`, 30000, 'the remembered password');
    await cdp.eval(`document.querySelector('#btn-connect').click(), true`);
    await cdp.waitFor(`!!document.querySelector('#btn-settings')`, 60000, 'the status card');
    await cdp.eval(`document.querySelector('#btn-settings').click(), true`);
    await cdp.waitFor(`document.querySelector('#proxy')?.value === 'http://alice:***@127.0.0.1:3128'`, 30000, 'the proxy with its credentials back');
  } finally {
    await prog.stop();
  }
  const after = filesUnder(home).filter((f) => holds(readFileSync(f), PASSWORD) || holds(readFileSync(f), tablet.password));
  assert.deepEqual(after, [], 'files under the program\'s home holding the proxy password after a second run');
});
