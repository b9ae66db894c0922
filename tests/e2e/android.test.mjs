// The real program and page against a simulated Paper Pro Move: single-slot
// Android installed from a bundle chosen in the program's own file chooser (plan
// preview, confirm), a reboot into Android with the question about Android's own
// host key answered once, two APKs chosen and installed, and the way back to the
// reMarkable system; the status card follows every step. The window is English
// throughout: no Chinese may show in the log, the card or the plan, nor in the
// boot diagnosis and the diagnostics file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startProgram, repo } from './lib/program.mjs';
import { simAvailable, startTablet } from './lib/sim.mjs';
import { answerQuestion, answerQuestionOther, chooseFiles, focusedTitle } from './lib/dialogs.mjs';
import { click, fill, logText, text } from './lib/page.mjs';

const skip = simAvailable() ? false : 'needs root to start a simulated tablet';
let prog;
let tablet;
let work;

before(async () => {
  if (skip) return;
  // Over USB: the program runs in the tablet's client namespace (10.11.99.1).
  tablet = startTablet('rmppm', 'e2e-android', ['--usb']);
  work = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-android-'));
  prog = await startProgram({ lang: 'en_US.UTF-8', netns: tablet.client_netns });
});
after(async () => {
  // The rest goes even when the program's stop reports a broken page policy.
  try {
    await prog?.stop();
  } finally {
    tablet?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  }
});

const HOSTKEY = /^The device's host key has changed$/;
// Han characters, kana, hangul and full-width punctuation: none belongs in an English
// run. The ideographic space (U+3000) is the page's separator in both languages.
const CJK = /[\u3001-\u303f\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]/u;
const noCjk = (what, s) => {
  const line = s.split('\n').find((l) => CJK.test(l));
  assert.equal(line, undefined, `Chinese in ${what} of an English window`);
};
const live = text('.live');

// The log lines since the mark (the pane's text is only ever appended to).
const logSince = async (cdp, mark) => (await cdp.eval(logText)).slice(mark);

// Runs one item task from its button and its question, and returns its closing line.
async function itemTask(cdp, button, label, confirm = true) {
  const mark = (await cdp.eval(logText)).length;
  await click(cdp, button);
  if (confirm) await answerQuestion(prog, /^Confirm$/);
  const outcome = await cdp.waitFor(`document.querySelector('#outcome-android')?.textContent`, 5 * 60000, `the outcome of ${label}`);
  const log = await logSince(cdp, mark);
  assert.equal(outcome, `✓ ${label} done`, log);
  await cdp.waitFor(`!document.querySelector('#btn-probe')?.disabled`, 30000, 'the page idle again');
  return log;
}

// Re-detects until the status card says `want`, as a user would after a reboot;
// answers the host-key question whenever it shows and counts it.
async function detectUntil(cdp, want, timeoutMs) {
  let asked = 0;
  let lastProbe = 0;
  const end = Date.now() + timeoutMs;
  for (;;) {
    if ((await cdp.eval(live)).includes(want)) return asked;
    if (Date.now() > end) throw new Error(`the status card did not say "${want}" (it says "${await cdp.eval(live)}")`);
    if (HOSTKEY.test(focusedTitle(prog).title)) {
      asked++;
      await answerQuestionOther(prog, HOSTKEY);
    } else if (Date.now() - lastProbe > 5000 && await cdp.eval(`(() => {
      const b = document.querySelector('#btn-probe');
      if (!b || b.disabled || b.getAttribute('aria-busy') === 'true') return false;
      b.click();
      return true;
    })()`)) {
      lastProbe = Date.now();
    }
    await new Promise((r) => setTimeout(r, 250));
  }
}

test('install Android from a chosen bundle, reboot into it, install two APKs, return', { skip }, async () => {
  const { cdp } = prog;
  const bundle = execFileSync(path.join(repo, 'tests/sim/factory'), ['android', work], { encoding: 'utf8' }).trim();
  const apkDir = path.join(work, 'apks');
  const apks = ["it's a reader.apk", 'notes and more.apk'];
  execFileSync('mkdir', ['-p', apkDir]);
  for (const n of apks) writeFileSync(path.join(apkDir, n), Buffer.concat([Buffer.from('PK\x03\x04', 'latin1'), Buffer.from(`apk ${n}`)]));

  await cdp.waitFor(`!!document.querySelector('#btn-connect')`, 15000, 'the connect card');
  await fill(cdp, '#host', tablet.addr);
  await fill(cdp, '#password', tablet.password);
  await click(cdp, '#btn-connect');
  await cdp.waitFor(`!!document.querySelector('#item-android')`, 60000, 'the Android card');
  assert.match(await cdp.eval(live), /^Connected, reMarkable system running/);
  assert.match(await cdp.eval(text('#item-android .st-main')), /^Not installed/);

  // ---- the bundle, chosen in the file chooser; the plan
  await click(cdp, '.act-more[data-item="android"]');
  await click(cdp, '#more-android .act-choose[data-item="android"]');
  await chooseFiles(prog, /^Choose a bundle /, bundle);
  await cdp.waitFor(`${text('#item-android .st-sub')}.startsWith('bundle v0.9.0')`, 30000, 'the bundle on the card');
  await click(cdp, '.act-plan[data-item="android"]');
  const sum = await cdp.waitFor(`document.querySelector('#plan-android .plan-sum')?.textContent`, 30000, 'the plan');
  assert.match(sum, /^Writes 14 files, .+ total, slot \/dev\/mmcblk0p2$/);
  assert.equal(await cdp.eval(`document.querySelectorAll('#plan-android .block').length`), 0);
  // The plan's warnings (no injection kit on this tablet) in English.
  assert.ok((await cdp.eval(`document.querySelectorAll('#plan-android .warn').length`)) > 0, 'the plan warns of the missing kit');
  noCjk('the plan', await cdp.eval(text('#plan-android')));

  // ---- install
  let log = await itemTask(cdp, '.act-run[data-item="android"]', 'Install single-slot Android');
  assert.match(log, /===== Install single-slot Android started =====/);
  assert.match(log, /→ 8\/8 launcher and self-check/);
  noCjk('the install\'s log', log);
  assert.match(await cdp.eval(text('#item-android .st-main')), /^Installed/);
  assert.equal(await cdp.eval(`document.querySelector('#btn-boot-android').disabled`), false);
  assert.equal(await cdp.eval(`document.querySelector('#btn-stock').disabled`), true);
  // The init wrapper in place of systemd's link, which is kept beside it.
  assert.equal(tablet.exec('sh', '-c', '[ -L /sbin/init ] || echo wrapper; readlink /sbin/init.systemd-orig'), 'wrapper\n../lib/systemd/systemd\n');

  // ---- into Android: the next detection meets Android's own key and asks once
  await itemTask(cdp, '#btn-boot-android', 'Reboot into Android');
  let asked = await detectUntil(cdp, 'now in Android', 4 * 60000);
  assert.equal(tablet.exec('cat', '/proc/1/comm').trim(), 'init');
  assert.equal(await cdp.eval(`document.querySelector('#btn-stock').disabled`), false);
  assert.equal(await cdp.eval(`document.querySelector('#btn-apks').disabled`), false);
  assert.equal(await cdp.eval(`document.querySelector('#btn-boot-android').disabled`), true);

  // ---- two APKs, names with blanks and a single quote
  const mark = (await cdp.eval(logText)).length;
  await click(cdp, '#btn-apks');
  await chooseFiles(prog, /^Choose APKs to install into Android$/, apks.map((n) => path.join(apkDir, n)));
  const outcome = await cdp.waitFor(`document.querySelector('#outcome-android')?.textContent`, 5 * 60000, 'the APK outcome');
  log = await logSince(cdp, mark);
  assert.equal(outcome, '✓ Install 2 APKs done', log);
  for (const n of apks) assert.ok(log.includes(`  == install ${n}\n`), `${n}\n${log}`);
  assert.equal(log.match(/ {2}Success\n/g)?.length, 2, log);
  assert.equal(tablet.exec('sh', '-c', 'cut -f2 /android-data/system/sim-installed.list | sort'), `${[...apks].sort().join('\n')}\n`);
  assert.match(await cdp.eval(live), /now in Android/);

  // ---- a script in the page naming a file of the user's, alone or beside a
  // chosen APK: refused, and nothing more reaches the tablet
  const privateFile = path.join(work, 'private notes.txt');
  writeFileSync(privateFile, 'not for the tablet');
  for (const list of [[privateFile], [path.join(apkDir, apks[0]), privateFile]]) {
    const msg = await cdp.eval(`import('./bridge.js').then((m) => m.connect()).then((b) => b.App.InstallAPKs(${JSON.stringify(list)})).then(() => 'accepted', (e) => e.message)`);
    assert.match(msg, /^refused .*private notes\.txt: only files chosen in this run's file dialog can be used$/);
  }
  assert.equal(tablet.exec('ls', '/android-data/local/tmp/apks'), `${[...apks].sort().join('\n')}\n`);

  // ---- back to the reMarkable system, whose key is known: no question
  await cdp.waitFor(`!document.querySelector('#btn-stock')?.disabled`, 30000, 'the page idle again');
  await itemTask(cdp, '#btn-stock', 'Return to the reMarkable system', false);
  asked += await detectUntil(cdp, 'reMarkable system', 4 * 60000);
  assert.equal(asked, 1, 'the question about Android\'s host key comes once');
  assert.equal(tablet.exec('cat', '/proc/1/comm').trim(), 'systemd');
  assert.match(await cdp.eval(text('#item-android .st-main')), /^Installed/);
  assert.equal(await cdp.eval(`document.querySelector('#btn-boot-android').disabled`), false);
  assert.equal(await cdp.eval(`document.querySelector('#btn-stock').disabled`), true);
  assert.ok(!(await cdp.eval(logText)).includes(tablet.password));

  // ---- the Android boot diagnosis and the diagnostics file, read-only
  let from = (await cdp.eval(logText)).length;
  await click(cdp, '#btn-diag');
  await cdp.waitFor(`${logText}.slice(${from}).includes('== boot-android.sh --check ==')`, 120000, 'the boot diagnosis');
  await cdp.waitFor(`!document.querySelector('#btn-diag')?.disabled`, 60000, 'the page idle again');
  const diag = (await cdp.eval(logText)).slice(from);
  assert.match(diag, /== Both slots /);
  from = (await cdp.eval(logText)).length;
  await click(cdp, '#btn-export-diag');
  const saved = await cdp.waitFor(`(${logText}.slice(${from}).match(/✓ Diagnostics saved: (.+?) — /) || [])[1]`, 120000, 'the diagnostics file');
  const report = readFileSync(saved, 'utf8');
  assert.match(report, /======== Basics ========/);
  assert.match(report, /======== Other slot \(mounted read-only\) ========/);
  noCjk('the diagnostics file', report);
  noCjk('the log', await cdp.eval(logText));
  noCjk('the Android card', await cdp.eval(text('#item-android')));
  noCjk('the status card', await cdp.eval(text('.live')));
});
