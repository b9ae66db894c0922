// The real program, its page and a simulated Paper Pro Move whose link is cut
// mid-session: the page shows the program's automatic reconnect while it runs and
// the connected tablet again once the link is back. Then the tablet restarts into
// Android while the program is idle: the program follows it there by itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram } from './lib/program.mjs';
import { simAvailable, startTablet } from './lib/sim.mjs';
import { answerQuestionOther, focusedTitle } from './lib/dialogs.mjs';
import { logText } from './lib/page.mjs';

const skip = simAvailable() ? false : 'needs root to start a simulated tablet';
let prog;
let tablet;

before(async () => {
  if (skip) return;
  tablet = startTablet('rmppm', 'e2e-recon', ['--usb']);
  prog = await startProgram({ lang: 'en_US.UTF-8', netns: tablet.client_netns });
});
after(async () => {
  // The rest goes even when the program's stop reports a broken page policy.
  try {
    await prog?.stop();
  } finally {
    tablet?.stop();
  }
});

const text = (sel) => `(document.querySelector(${JSON.stringify(sel)})?.textContent || '').trim()`;

test('a cut link shows the reconnect, and the tablet is connected again once the link returns', { skip }, async () => {
  const { cdp } = prog;
  await cdp.waitFor(`!!document.querySelector('#btn-connect')`);
  await cdp.eval(`(() => {
    for (const [sel, v] of [['#host', ${JSON.stringify(tablet.addr)}], ['#password', ${JSON.stringify(tablet.password)}]]) {
      const el = document.querySelector(sel);
      el.value = v;
      el.dispatchEvent(new Event('change', { bubbles: true }));
    }
    document.querySelector('#btn-connect').click();
    return true;
  })()`);
  await cdp.waitFor(`!!document.querySelector('#btn-disconnect')`, 60000, 'the status card');

  tablet.fault('cut');
  await cdp.eval(`document.querySelector('#btn-probe').click(), true`);
  assert.equal(await cdp.eval(text('#btn-probe')), 'Detecting…');
  // The liveness check gives up after 8 s; then the program re-dials.
  await cdp.waitFor(`!!document.querySelector('.live.reconnecting')`, 30000, 'the reconnect on the status card');
  assert.equal(await cdp.eval(text('.live')), `Connection lost, reconnecting to ${tablet.addr} …`);
  assert.equal(await cdp.eval(`!!document.querySelector('#btn-cancel')`), true);

  tablet.fault('restore');
  await cdp.waitFor(`!document.querySelector('.live.reconnecting') && ${text('#btn-probe')} === 'Re-detect'`, 90000, 'connected again');
  assert.match(await cdp.eval(text('.live')), /^Connected, /);
  assert.match(await cdp.eval(text('#h-model')), /Paper Pro Move/);
  assert.match(await cdp.eval(text('#log')), /Connection lost \(the device may have rebooted\); reconnecting to /);
});

test('a tablet that restarts into Android while idle is followed there, and the card says so', { skip }, async () => {
  const { cdp } = prog;
  await cdp.waitFor(`!!document.querySelector('#btn-disconnect') && !document.querySelector('.live.reconnecting')`, 90000, 'connected');
  assert.match(await cdp.eval(text('.live')), /reMarkable system running/);
  const mark = (await cdp.eval(logText)).length;

  // As after "Reboot into Android" on the tablet itself: nobody presses anything here.
  tablet.reboot('--into', 'android');
  assert.equal(tablet.exec('cat', '/proc/1/comm').trim(), 'init');

  // Android's SSH server has a key of its own: the program asks about it once.
  const HOSTKEY = /^The device's host key has changed$/;
  let asked = 0;
  const end = Date.now() + 4 * 60000;
  while (!(await cdp.eval(text('.live'))).includes('now in Android')) {
    if (Date.now() > end) throw new Error(`the status card did not follow the tablet into Android: "${await cdp.eval(text('.live'))}"\n${(await cdp.eval(logText)).slice(mark)}`);
    if (HOSTKEY.test(focusedTitle(prog).title)) {
      asked++;
      await answerQuestionOther(prog, HOSTKEY);
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  const log = (await cdp.eval(logText)).slice(mark);
  assert.equal(asked, 1, log);
  assert.match(log, /Connection lost \(the device may have rebooted\); reconnecting to /);
  assert.match(log, /\/ mode Android \//, log);
  assert.doesNotMatch(log, /Probe failed/, log);
  assert.match(await cdp.eval(text('#h-model')), /Paper Pro Move/);
  assert.equal(await cdp.eval(`!!document.querySelector('#btn-disconnect')`), true);
});
