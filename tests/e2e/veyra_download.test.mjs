// The real program (its test build, whose release mirror is a local HTTPS server)
// against a simulated Paper Pro Move on the USB address, from a fresh start:
// connect, "Download and install" Veyra with the download's progress on the card,
// confirm, the log to "✓", the status card with the installed version, the plan
// preview under Details, uninstall; an install cancelled at stage 5; then the
// link cut mid-session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startProgram } from './lib/program.mjs';
import { simAvailable, startTablet } from './lib/sim.mjs';
import { startReleaseServer, factoryBundle, testProgramPath } from './lib/release.mjs';
import { answerQuestion } from './lib/dialogs.mjs';
import { text, exists, fill, press, connect, logLines, logText, recordWidths } from './lib/page.mjs';

const skip = simAvailable() ? false : 'needs root to start a simulated tablet';
let prog;
let tablet;
let server;
let work;
let bundleBytes;

before(async () => {
  if (skip) return;
  work = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-dl-'));
  tablet = startTablet('rmppm', 'e2e-dl', ['--usb']);
  const bundle = factoryBundle('veyra', path.join(work, 'bundle'));
  bundleBytes = statSync(bundle).size;
  // Slow enough (about 3 s) that the page shows the download under way.
  server = await startReleaseServer(tablet.client_netns, {
    'latest/veyra-bundle.zip': { from: bundle },
    'latest/veyra-version.txt': { text: 'v1.2.1\n' },
  }, { rate: 16000 });
  prog = await startProgram({ lang: 'en_US.UTF-8', netns: tablet.client_netns, program: testProgramPath() });
});
after(async () => {
  // The rest goes even when the program's stop reports a broken page policy.
  try {
    await prog?.stop();
  } finally {
    await server?.stop();
    tablet?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  }
});

const veyraMain = '#item-veyra .act-run';
const served = (p) => server.requests().filter((r) => r.path === `/veyra/${p}` && r.status === 200);
// The injection drop-in in the merged /etc and in the lower layer under it.
// Every drop-in of ours (the kit's and the injection's) in the running /etc and in
// the root file system's own layer under it.
const dropins = () => tablet.exec('sh', '-c', 'mkdir -p /tmp/e2e-lc && mount --bind / /tmp/e2e-lc && ls /etc/systemd/system/xochitl.service.d/zz-*.conf /tmp/e2e-lc/etc/systemd/system/xochitl.service.d/zz-*.conf 2>/dev/null; umount /tmp/e2e-lc; rmdir /tmp/e2e-lc; true');
const xochitlMaps = () => tablet.exec('sh', '-c', "p=$(pidof xochitl) && grep -E 'xovi|ime_hook' /proc/${p%% *}/maps | awk '{print $6}' | sort -u");

test('download and install Veyra, see it on the status card, preview the plan, uninstall', { skip, timeout: 420000 }, async () => {
  const { cdp } = prog;
  // The start-up look-up of the newest version reached the local release server.
  const until = Date.now() + 30000;
  while (served('latest/veyra-version.txt').length === 0 && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  assert.equal(served('latest/veyra-version.txt').length, 1, 'the version file was asked for once');

  // The page's default address is the tablet's over USB: only the password is typed.
  assert.equal(await cdp.eval(`document.querySelector('#host').value`), '10.11.99.1');
  await connect(cdp, tablet.password);
  assert.match(await cdp.eval(text('#item-veyra .item-status')), /^Not installed/);
  assert.equal(await cdp.eval(text(veyraMain)), 'Download and install');

  await recordWidths(cdp, '#dl-veyra .bar', '__bar');
  await press(cdp, veyraMain);
  await cdp.waitFor(`${exists('#item-veyra[aria-busy="true"]')} && !document.querySelector('#dl-veyra').hidden`, 10000, 'the card at work with its progress bar');
  await answerQuestion(prog, /^Confirm$/, true);
  // The bar moved through several widths while the bundle came in, never back.
  const widths = (await cdp.eval('window.__bar')).map((w) => parseFloat(w));
  assert.ok(widths.length >= 3, `progress widths seen: ${widths.join(', ')}`);
  for (let i = 1; i < widths.length; i++) assert.ok(widths[i] > widths[i - 1], `progress went back: ${widths.join(', ')}`);
  assert.ok(widths[0] < 50, `the first width was ${widths[0]}%`);
  assert.deepEqual(served('latest/veyra-bundle.zip').map((r) => r.bytes), [bundleBytes]);

  await cdp.waitFor(exists('#outcome-veyra'), 300000, 'the install to end');
  const outcome = await cdp.eval(text('#outcome-veyra'));
  assert.match(outcome, /^✓ Install Veyra done$/, `outcome: ${outcome}\n${(await logLines(cdp)).slice(-30).join('\n')}`);
  const log = await logLines(cdp);
  assert.ok(log.some((l) => l.endsWith('✓ Install Veyra done')), 'the closing line in the log');
  await cdp.waitFor(`!${exists('#item-veyra[aria-busy="true"]')} && /^Installed/.test(${text('#item-veyra .item-status')})`, 60000, 'the card to show the install');
  // The version installed, and up to date against the version file just served.
  assert.match(await cdp.eval(text('#item-veyra .st-main')), /^Installed v1\.2\.1\s+up to date$/);
  assert.equal(await cdp.eval(text(veyraMain)), 'Reinstall Veyra');
  const maps = xochitlMaps();
  assert.match(maps, /\/home\/root\/xovi\/xovi\.so/);
  assert.match(maps, /ime_hook\.so/);
  assert.equal(dropins().split('\n').filter(Boolean).length, 4, 'both drop-ins in both layers');

  // Details → plan preview of the downloaded bundle.
  await press(cdp, '#item-veyra .act-more');
  await press(cdp, '#item-veyra .act-plan');
  await cdp.waitFor(exists('#plan-veyra .plan-sum'), 60000, 'the plan preview');
  assert.match(await cdp.eval(text('#plan-veyra .plan-sum')), /^Writes \d+ files, [\d.]+ (KB|MB) total$/);
  const files = await cdp.eval(text('#plan-veyra pre.files'));
  assert.match(files, /^\/home\/root\/.+ {2}← {2}.+ \(\d/m);
  assert.match(await cdp.eval(text('#plan-veyra .features')), /xovi/i);

  // Uninstall asks first; the card and the tablet are stock again.
  await press(cdp, '#item-veyra .act-uninstall');
  await answerQuestion(prog, /^Confirm$/, true);
  await cdp.waitFor(`/^✓ Uninstall Veyra done$/.test(${text('#outcome-veyra')})`, 300000, 'the uninstall to end');
  await cdp.waitFor(`!${exists('#item-veyra[aria-busy="true"]')} && /^Not installed/.test(${text('#item-veyra .item-status')})`, 60000, 'the card to show Veyra gone');
  // The stock start comes with the next boot; the drop-in is gone from both layers.
  assert.equal(dropins(), '');
  assert.equal(tablet.exec('systemctl', 'is-active', 'xochitl').trim(), 'active');
});

test('an install cancelled at stage 5: the tablet is on its stock interface and the page says so', { skip, timeout: 420000 }, async () => {
  const { cdp } = prog;
  // The log still holds the first install's stages: wait for this one's.
  const stage5 = `${logText}.split('  → Stage 5/6').length`;
  const seen = await cdp.eval(stage5);
  await press(cdp, veyraMain);
  await answerQuestion(prog, /^Confirm$/, true);
  await cdp.waitFor(`${stage5} > ${seen}`, 300000, 'stage 5 of the install');
  await press(cdp, '#btn-cancel');
  await cdp.waitFor(`/^[✓✗] Install Veyra/.test(${text('#outcome-veyra')})`, 180000, 'the install to end');
  const lines = await logLines(cdp);
  assert.equal(await cdp.eval(text('#outcome-veyra')), '✗ Install Veyra cancelled', lines.slice(-25).join('\n'));
  // What the tablet did is said in the log, right before the outcome.
  assert.ok(lines.some((l) => l.endsWith('✓ Undone: no unchecked drop-in in either layer of /etc')), lines.slice(-25).join('\n'));
  assert.equal(dropins(), '');
  assert.equal(tablet.exec('systemctl', 'is-active', 'xochitl').trim(), 'active');
  assert.equal(xochitlMaps().trim(), '');
  // The card reads the tablet again after the task: it must not claim an install.
  await cdp.waitFor(`${text('#item-veyra .item-status')}.startsWith('Not installed')`, 60000, 'the card to say not installed');
});

test('a cut link: the page shows the reconnect, cancel gives up, one press of Connect reconnects', { skip, timeout: 240000 }, async () => {
  const { cdp } = prog;
  await cdp.waitFor(exists('#btn-disconnect'), 15000, 'a connected tablet');
  tablet.fault('cut');
  try {
    await press(cdp, '#btn-probe');
    await cdp.waitFor(exists('.live.reconnecting'), 30000, 'the reconnect on the status card');
    assert.equal(await cdp.eval(text('.live')), 'Connection lost, reconnecting to 10.11.99.1 …');
    await press(cdp, '#btn-cancel');
    await cdp.waitFor(exists('#conn-lost'), 30000, 'the page to show the tablet disconnected');
  } finally {
    tablet.fault('restore');
  }
  assert.equal(await cdp.eval(exists('#btn-disconnect')), false);
  assert.match(await cdp.eval(text('#conn-lost')), /^The connection to the device is lost; address and password are kept/);
  assert.equal(await cdp.eval(`document.querySelector('#host').value`), '10.11.99.1');
  assert.equal(await cdp.eval(`document.querySelector('#password').value`), tablet.password);
  // One press, nothing typed.
  await press(cdp, '#btn-connect');
  await cdp.waitFor(exists('#btn-disconnect'), 60000, 'the status card again');
  assert.match(await cdp.eval(text('#h-model')), /Paper Pro Move/);
  assert.equal(await cdp.eval(exists('#conn-lost')), false);
});
