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
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startProgram } from './lib/program.mjs';
import { connect, fill, logText } from './lib/page.mjs';
import { simAvailable, startTablet } from './lib/sim.mjs';
import { keyringMissing, startKeyring } from './lib/keyring.mjs';

const PASSWORD = 'Pr0xy-Secret-7q3v';
const PROXY = `http://alice:${PASSWORD}@127.0.0.1:3128`;
const BARE = 'http://127.0.0.1:3128';

const missing = keyringMissing();
const skip = !simAvailable() ? 'needs root to start a simulated tablet' : missing ? `${missing} is not installed` : false;

let home;
let tablet;
let bus;
let keyring;

before(async () => {
  if (skip) return;
  keyring = await startKeyring();
  bus = keyring.bus;
  tablet = startTablet('rm2', 'e2e-proxypw', ['--usb']);
  home = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-proxyhome-'));
});
after(() => {
  tablet?.stop();
  keyring?.stop();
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
