// The real program and the real page against a simulated Paper Pro Move: type the
// password, connect, read the status card, re-detect, disconnect.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram } from './lib/program.mjs';
import { simAvailable, startTablet } from './lib/sim.mjs';
import { fill, text } from './lib/page.mjs';

const skip = simAvailable() ? false : 'needs root to start a simulated tablet';
let prog;
let tablet;

before(async () => {
  if (skip) return;
  tablet = startTablet('rmppm', 'e2e-connect', ['--usb']);
  prog = await startProgram({ netns: tablet.client_netns });
});
after(async () => {
  // The rest goes even when the program's stop reports a broken page policy.
  try {
    await prog?.stop();
  } finally {
    tablet?.stop();
  }
});

test('connect, see the status card, re-detect, disconnect', { skip }, async () => {
  const { cdp } = prog;
  await cdp.waitFor(`!!document.querySelector('#btn-connect')`);
  await fill(cdp, '#host', tablet.addr);
  await fill(cdp, '#password', tablet.password);
  await cdp.eval(`document.querySelector('#btn-connect').click(), true`);

  await cdp.waitFor(`!!document.querySelector('#btn-disconnect')`, 60000, 'the status card');
  assert.match(await cdp.eval(text('#h-model')), /Paper Pro Move/);
  assert.match(await cdp.eval(text('#v-arch')), /aarch64/);
  assert.match(await cdp.eval(`document.body.textContent`), /Chiappa/);
  assert.notEqual(await cdp.eval(text('#v-firmware')), '');
  assert.match(await cdp.eval(text('#v-slot')), /[ab]/i);
  assert.match(await cdp.eval(text('#v-free')), /\d/);
  const log = await cdp.eval(text('#log'));
  assert.match(log, new RegExp(`已连接 ${tablet.addr.replace(/\./g, '\\.')}:22`));
  assert.doesNotMatch(log, new RegExp(tablet.password.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), 'the password never reaches the log');

  const before = (await cdp.eval(text('#log'))).split('\n').length;
  await cdp.eval(`document.querySelector('#btn-probe').click(), true`);
  await cdp.waitFor(`${text('#log')}.split('\\n').length > ${before}`, 30000, 're-detect to log its summary');
  assert.match(await cdp.eval(text('#h-model')), /Paper Pro Move/);

  await cdp.eval(`document.querySelector('#btn-disconnect').click(), true`);
  await cdp.waitFor(`!!document.querySelector('#btn-connect') && !document.querySelector('#btn-disconnect')`, 15000, 'the connect card');
  assert.match(await cdp.eval(text('#log')), /已断开/);
});
