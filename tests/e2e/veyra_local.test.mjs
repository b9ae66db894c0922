// The real program against a simulated Paper Pro Move on the USB address, in
// Chinese: a factory bundle chosen in the program's own file chooser, the plan
// previewed, the real question declined (nothing runs) and then accepted, the log
// to "✓", the status card and the tablet showing Veyra installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startProgram } from './lib/program.mjs';
import { simAvailable, startTablet } from './lib/sim.mjs';
import { factoryBundle } from './lib/release.mjs';
import { answerQuestion, chooseFiles, focusedTitle } from './lib/dialogs.mjs';
import { text, exists, enabled, press, connect, logLines } from './lib/page.mjs';

const skip = simAvailable() ? false : 'needs root to start a simulated tablet';
let prog;
let tablet;
let work;
let bundle;

before(async () => {
  if (skip) return;
  // A folder name with a blank, as users' folders have.
  work = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-local '));
  tablet = startTablet('rmppm', 'e2e-local', ['--usb']);
  bundle = factoryBundle('veyra', path.join(work, 'my bundles'));
  prog = await startProgram({ netns: tablet.client_netns });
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

test('choose a factory bundle, preview its plan, install it, see Veyra installed', { skip, timeout: 420000 }, async () => {
  const { cdp } = prog;
  await connect(cdp, tablet.password);
  assert.match(await cdp.eval(text('#item-veyra .item-status')), /^未安装/);

  // The card's "install from file" button opens the program's file chooser.
  await press(cdp, '#item-veyra .act-choose');
  await chooseFiles(prog, /^选择安装包/, bundle);
  await cdp.waitFor(`/安装包 v1\\.2\\.1/.test(${text('#item-veyra .item-status')})`, 30000, 'the chosen bundle on the card');
  assert.equal(await cdp.eval(text('#item-veyra .act-run')), '安装 Veyra');

  // Details → preview: the summary's count is the file list's length, each row a
  // device path from a bundle member, and nothing is written yet.
  await press(cdp, '#item-veyra .act-more');
  await press(cdp, '#item-veyra .act-plan');
  await cdp.waitFor(exists('#plan-veyra .plan-sum'), 60000, 'the plan preview');
  const sum = await cdp.eval(text('#plan-veyra .plan-sum'));
  const count = Number(sum.match(/^写入 (\d+) 个文件，共 /)?.[1]);
  const files = (await cdp.eval(text('#plan-veyra pre.files'))).split('\n');
  assert.equal(files.length, count, sum);
  for (const f of files) assert.match(f, /^\/\S+ {2}← {2}\S+ {2}\(/);
  assert.equal(tablet.exec('sh', '-c', 'ls /home/root/tovikan 2>/dev/null; true'), '');

  // Declined in the real question (Escape is its cancel button): nothing runs.
  const linesBefore = (await logLines(cdp)).length;
  await press(cdp, '#item-veyra .act-run');
  await answerQuestion(prog, /^确认$/, false);
  for (const end = Date.now() + 15000; focusedTitle(prog).title === '确认';) {
    assert.ok(Date.now() < end, 'the question closed');
    await new Promise((r) => setTimeout(r, 100));
  }
  // An accepted question starts the task within milliseconds; declined, the card
  // stays idle and the log without a task line for the next two seconds.
  for (const end = Date.now() + 2000; Date.now() < end;) {
    assert.equal(await cdp.eval(`${enabled('#item-veyra .act-run')} && !${exists('#item-veyra[aria-busy="true"]')}`), true);
    assert.deepEqual((await logLines(cdp)).slice(linesBefore).filter((l) => /=====|✓|✗/.test(l)), []);
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(tablet.exec('sh', '-c', 'ls /home/root/tovikan 2>/dev/null; true'), '');

  await press(cdp, '#item-veyra .act-run');
  await answerQuestion(prog, /^确认$/, true);
  await cdp.waitFor(exists('#outcome-veyra'), 300000, 'the install to end');
  const outcome = await cdp.eval(text('#outcome-veyra'));
  assert.equal(outcome, '✓ 安装Veyra 完成', `${outcome}\n${(await logLines(cdp)).slice(-30).join('\n')}`);
  const log = await logLines(cdp);
  assert.ok(log.some((l) => l.endsWith('✓ 安装Veyra 完成')));
  assert.ok(!log.some((l) => /下载 /.test(l)), 'nothing was downloaded');
  await cdp.waitFor(`!${exists('#item-veyra[aria-busy="true"]')} && /^已安装 v1\\.2\\.1/.test(${text('#item-veyra .st-main')})`, 60000, 'the card to show Veyra installed');
  assert.equal(await cdp.eval(text('#item-veyra .act-uninstall')), '卸载');

  // On the tablet: every previewed file under /home/root is there (units are
  // staged in /tmp and moved into /etc; the patch sources are compiled into the
  // resource file and cleared), and xochitl runs with xovi.
  const listed = files.map((f) => f.split('  ←  ')[0])
    .filter((f) => f.startsWith('/home/root/') && !/\/qt-resource-rebuilder\/(?!pinyin_interceptor)[^/]+\.qmd$/.test(f));
  assert.ok(listed.length > count / 2, `${listed.length} of ${count} files under /home/root`);
  const missing = tablet.exec('sh', '-c', 'for f; do [ -e "$f" ] || echo "$f"; done; true', 'check', ...listed);
  assert.equal(missing, '');
  const maps = tablet.exec('sh', '-c', "p=$(pidof xochitl) && grep -E 'xovi' /proc/${p%% *}/maps | awk '{print $6}' | sort -u");
  assert.match(maps, /\/home\/root\/xovi\/xovi\.so/);
});
