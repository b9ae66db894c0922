// Closing the real window while a task works on a simulated tablet: the program
// asks first; "keep working" keeps the window and the task, "cancel and close"
// cancels the task the normal way, waits for it to end and then closes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startProgram, repo } from './lib/program.mjs';
import { simAvailable, startTablet } from './lib/sim.mjs';
import { factoryBundle } from './lib/release.mjs';
import { answerQuestion, answerQuestionOther, chooseFiles, waitForDialog } from './lib/dialogs.mjs';
import { exists, press, connect } from './lib/page.mjs';

const skip = simAvailable() ? false : 'needs root to start a simulated tablet';
let prog;
let tablet;
let work;
let bundle;

before(async () => {
  if (skip) return;
  work = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-close-'));
  tablet = startTablet('rmppm', 'e2e-close', ['--usb']);
  bundle = factoryBundle('veyra', work);
  prog = await startProgram({ netns: tablet.client_netns });
});
after(async () => {
  await prog?.stop();
  tablet?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Asks the program's top-level window to close, as its title bar's button would.
function requestClose() {
  const env = { ...process.env, DISPLAY: prog.display };
  const ids = execFileSync('xdotool', ['search', '--name', '^Veyra'], { env, encoding: 'utf8' }).trim().split('\n').filter(Boolean);
  const xclick = process.env.VEYRA_XCLICK || path.join(repo, 'build/tests/e2e/xclick');
  for (const id of ids) execFileSync(xclick, ['close', id], { env });
}

const stillRunning = () => Promise.race([prog.exited.then(() => false), new Promise((r) => setTimeout(() => r(true), 2000))]);

test('closing during a task asks, and on yes cancels, waits for the task and closes', { skip, timeout: 420000 }, async () => {
  const { cdp } = prog;
  await connect(cdp, tablet.password);
  await press(cdp, '#item-veyra .act-choose');
  await chooseFiles(prog, /^选择安装包/, bundle);
  await cdp.waitFor(`/安装包 v1\\.2\\.1/.test(document.querySelector('#item-veyra .item-status')?.textContent || '')`, 30000, 'the chosen bundle');
  await press(cdp, '#item-veyra .act-run');
  await answerQuestion(prog, /^确认$/, true);
  await cdp.waitFor(exists('#item-veyra[aria-busy="true"]'), 30000, 'the install to start');

  // "Keep working" (the default and Escape): nothing changes.
  requestClose();
  await answerQuestion(prog, /^确认$/, false);
  assert.equal(await stillRunning(), true, 'the window stayed');
  assert.equal(await cdp.eval(exists('#item-veyra[aria-busy="true"]')), true, 'the task goes on');

  // "Cancel it and close": the task ends through Cancel, then the window goes.
  requestClose();
  await waitForDialog(prog, /^确认$/);
  answerQuestionOther(prog, /^确认$/);
  const code = await Promise.race([prog.exited, new Promise((r) => setTimeout(() => r('timeout'), 120000))]);
  assert.notEqual(code, 'timeout', 'the program closed');

  const dir = path.join(prog.home, '.config/veyra-assistant/logs');
  const file = readdirSync(dir).filter((f) => f.endsWith('.log')).sort().pop();
  const lines = readFileSync(path.join(dir, file), 'utf8').split('\n').map((l) => l.slice(9));
  const asked = lines.indexOf('关闭窗口: 取消正在进行的任务');
  const ended = lines.findIndex((l) => l.startsWith('✗ 安装 Veyra '));
  assert.ok(asked >= 0, lines.slice(-20).join('\n'));
  assert.ok(ended > asked, `the task ended after the cancel, before the window closed:\n${lines.slice(-20).join('\n')}`);
  assert.equal(lines[ended], '✗ 安装 Veyra 已取消');
  assert.ok(!lines.includes('任务在限定时间内没有结束, 仍然关闭'));
});
