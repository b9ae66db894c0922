// What the page shows of the connection and of the last task, beyond the bare
// flows: a Connect under way, the program's reconnect, a connection lost for good,
// the firmware changed under Veyra, and the outcome on the item card.
import test from 'node:test';
import assert from 'node:assert/strict';
import { rigFor, MOVE } from './harness.mjs';

const norm = (s) => s.replace(/[ \t\n]+/g, ' ').trim();
const count = (page, name) => page.evaluate((n) => window.__fake.count(n), name);

test('connection state', async (t) => {
  const rig = await rigFor(t);

  await t.test('a Connect under way says so, and further presses start nothing', async () => {
    const page = await rig.open({ locale: 'en-US', answers: { Connect: { pending: true } } });
    await page.click('summary >> nth=0');
    await page.fill('#host', '192.168.7.2');
    await page.fill('#password', 'pw');
    await page.click('#btn-connect');
    await rig.idle();
    assert.equal(await page.textContent('#btn-connect'), 'Connecting…');
    assert.equal(await page.getAttribute('#btn-connect', 'aria-busy'), 'true');
    await page.click('#btn-connect');
    await page.press('#password', 'Enter');
    await rig.idle();
    assert.equal(await count(page, 'Connect'), 1);
    // A failure gives the button back and keeps what was typed.
    await rig.settle('Connect', { error: 'SSH handshake failed: timeout' });
    assert.equal(await page.textContent('#btn-connect'), 'Connect');
    assert.equal(await page.getAttribute('#btn-connect', 'aria-busy'), null);
    assert.equal(await page.inputValue('#host'), '192.168.7.2');
    assert.equal(await page.textContent('#connect-error'), '✗ SSH handshake failed: timeout');
    await page.click('#btn-connect');
    await rig.idle();
    assert.equal(await count(page, 'Connect'), 2);
    await rig.settle('Connect', { value: MOVE });
    await page.waitForSelector('#btn-disconnect');
    await rig.close();
  });

  await t.test('re-detect under way says so and is not started twice', async () => {
    const page = await rig.open({ locale: 'zh-CN' });
    await rig.connectWith(MOVE);
    await rig.answer('Probe', { pending: true });
    await page.click('#btn-probe');
    await rig.idle();
    assert.equal(await page.textContent('#btn-probe'), '正在检测…');
    await page.click('#btn-probe');
    assert.equal(await count(page, 'Probe'), 1);
    await rig.settle('Probe', { value: { ...MOVE, model: 'again' } });
    assert.equal(await page.textContent('#btn-probe'), '重新检测');
    assert.equal(await page.textContent('#h-model'), 'again');
    await rig.close();
  });

  await t.test('the reconnect shows and can be cancelled; success returns to connected', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith(MOVE);
    await rig.answer('Probe', { pending: true });
    await page.click('#btn-probe');
    await rig.emit('conn', { state: 'reconnecting', host: '10.11.99.1' });
    await rig.idle();
    assert.equal(norm(await page.textContent('.live')), 'Connection lost, reconnecting to 10.11.99.1 …');
    assert.equal(await page.textContent('#btn-probe'), 'Detecting…', 'the probe is still under way');
    await page.click('#btn-cancel');
    await rig.idle();
    assert.equal(await count(page, 'Cancel'), 1);
    await rig.emit('conn', { state: 'connected', host: '10.11.99.1' });
    await rig.idle();
    assert.match(norm(await page.textContent('.live')), /^Connected, reMarkable system running/);
    assert.equal(await page.locator('#btn-cancel').count(), 0);
    await rig.settle('Probe', { value: MOVE });
    assert.equal(await page.textContent('#btn-probe'), 'Re-detect');
    await rig.close();
  });

  await t.test('lost for good: the connect card with the address and password kept; one press connects', async () => {
    for (const host of ['192.168.7.2', '10.11.99.1']) {
      const page = await rig.open({ locale: 'en-US' });
      if (host !== '10.11.99.1') {
        await page.click('summary >> nth=0');
        await page.fill('#host', host);
      }
      await rig.connectWith({ ...MOVE, veyraInstalled: false }, 'secret');
      await rig.answer('ChooseBundle', { value: { component: 'veyra', version: 'v1.3.0', bytes: 1e6 } });
      await page.click('.act-choose[data-item="veyra"]');
      await rig.answer('Probe', { error: 'no device connected' });
      await page.click('.act-more[data-item="veyra"]');
      // A task finds the tablet gone: the program gives up its reconnect.
      await rig.answer('RunVeyra', { pending: true });
      await rig.answer('Confirm', { value: true });
      await page.click('.act-run[data-item="veyra"]');
      await rig.idle();
      await rig.emit('conn', { state: 'reconnecting', host });
      await rig.emit('conn', { state: 'lost', host });
      await rig.idle();
      assert.equal(await page.locator('#btn-connect').count(), 1, host);
      assert.equal(await page.locator('#btn-cancel').count(), 1, 'the task is still running');
      await rig.settle('RunVeyra', { error: 'automatic reconnect failed: connection refused' });
      assert.equal(await page.locator('#btn-cancel').count(), 0);
      assert.match(await page.textContent('#conn-lost'), /address and password are kept/);
      assert.equal(await page.inputValue('#host'), host);
      assert.equal(await page.inputValue('#password'), 'secret');
      const lines = await rig.logLines();
      assert.ok(lines.some((l) => l.endsWith('The connection to the device is lost; address and password are kept, press Connect to reconnect')));
      await rig.answer('Connect', { value: { ...MOVE, veyraInstalled: false } });
      await page.click('#btn-connect');
      await page.waitForSelector('#btn-disconnect');
      assert.deepEqual((await rig.calls('Connect')).pop()[1], [host, 'secret', true]);
      assert.match(await page.textContent('#item-veyra .st-sub'), /bundle v1\.3\.0/, 'the bundle in hand stays');
      // A deliberate disconnect forgets the address again.
      await page.click('#btn-disconnect');
      await page.waitForSelector('#btn-connect');
      assert.equal(await page.inputValue('#host'), '10.11.99.1');
      assert.equal(await page.locator('#conn-lost').count(), 0);
      await rig.close();
    }
  });
});

test('item card additions', async (t) => {
  const rig = await rigFor(t);

  await t.test('firmware changed since Veyra was installed', async () => {
    const page = await rig.open({ locale: 'en-US', answers: { LatestVersion: { value: 'v1.2.1' } } });
    await rig.connectWith(MOVE);
    const cases = [
      // [record patch, hint or null]
      [{}, null],
      [{ fwVersion: '20261001000000', imgVersion: '3.23.0.12' }, 'The firmware changed since Veyra was installed (20260702000000-3.22.0.64 → 20261001000000-3.23.0.12); Veyra may no longer work, reinstall it'],
      [{ imgVersion: '' }, 'The firmware changed since Veyra was installed (20260702000000-3.22.0.64 → 20260702000000); Veyra may no longer work, reinstall it'],
      [{ tovikFW: '20260702000000', imgVersion: '' }, null],
      [{ tovikFW: '', fwVersion: '20261001000000' }, null],
      [{ fwVersion: '', imgVersion: '' }, null],
      [{ veyraInstalled: false, fwVersion: '20261001000000' }, null],
    ];
    for (const [patch, hint] of cases) {
      await rig.answer('Probe', { value: { ...MOVE, ...patch } });
      await page.click('#btn-probe');
      await rig.idle();
      const shown = await page.locator('#fw-veyra').count() ? norm(await page.textContent('#fw-veyra')) : null;
      assert.equal(shown, hint, JSON.stringify(patch));
      const run = await page.getAttribute('.act-run[data-item="veyra"]', 'class');
      // Up to date otherwise: the reinstall becomes the primary action only with the hint.
      if (patch.veyraInstalled !== false) assert.equal(run.includes(' go '), hint !== null, JSON.stringify(patch));
    }
    await rig.answer('Probe', { value: { ...MOVE, fwVersion: '20261001000000' } });
    await page.click('#btn-probe');
    await rig.idle();
    assert.equal(await page.textContent('.act-run[data-item="veyra"]'), 'Reinstall Veyra');
    assert.equal(await page.locator('#fw-android').count(), 0);
    await page.click('#btn-settings');
    await page.check('input[name="lang"][value="zh"]');
    await page.keyboard.press('Escape');
    assert.equal(norm(await page.textContent('#fw-veyra')), '固件在安装 Veyra 之后变了（20260702000000-3.22.0.64 → 20261001000000-3.22.0.64），Veyra 可能已失效，建议重新安装');
    await rig.close();
  });

  await t.test('the last outcome stays on the card until the next action', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith(MOVE);
    await page.click('.act-more[data-item="veyra"]');
    await rig.answer('RepairPanel', { pending: true });
    await page.click('#btn-repair');
    await rig.idle();
    await rig.emit('log', '22:01:02  ===== Restore side panel started =====');
    await rig.emit('log', '22:01:05  ✓ Restore side panel done');
    await rig.settle('RepairPanel', { value: null });
    assert.equal(await page.textContent('#outcome-veyra'), '✓ Restore side panel done');
    assert.equal(await page.getAttribute('#outcome-veyra', 'class'), 'outcome good');
    assert.equal(await page.locator('#outcome-android').count(), 0);
    // It survives redraws (details, language) ...
    await page.click('.act-more[data-item="veyra"]');
    await page.click('.act-more[data-item="veyra"]');
    assert.equal(await page.locator('#outcome-veyra').count(), 1);
    // ... and the next action on a card clears it, even one that asks and is declined.
    await rig.answer('Confirm', { value: false });
    await page.click('.act-uninstall');
    await rig.idle();
    assert.equal(await page.locator('.outcome').count(), 0);

    // A failing task: the program's own failure line; without one, the error.
    await rig.answer('UninstallVeyra', { pending: true });
    await rig.answer('Confirm', { value: true });
    await page.click('.act-uninstall');
    await rig.idle();
    await rig.emit('log', '22:02:00  ✗ Uninstall failed: context canceled');
    await rig.settle('UninstallVeyra', { error: 'context canceled' });
    // The program's internal word for it is said in the user's words.
    assert.equal(await page.textContent('#outcome-veyra'), '✗ Uninstall failed: cancelled');
    assert.match((await rig.logLines()).pop(), /✗ Uninstall failed: cancelled$/);
    assert.equal(await page.getAttribute('#outcome-veyra', 'class'), 'outcome bad');
    await rig.answer('DownloadBundle', { error: 'all <sources> failed' });
    await rig.answer('DetectProxy', { value: '' });
    await page.click('.act-run[data-item="android"]');
    await rig.idle();
    assert.equal(await page.locator('#outcome-veyra').count(), 0);
    assert.equal(await page.textContent('#outcome-android'), '✗ all <sources> failed');
    // A download that works logs no closing line of its own and leaves no outcome.
    await rig.answer('DownloadBundle', { value: { component: 'android-rmppm', version: 'v1.3.0', bytes: 6e8 } });
    await rig.answer('PlanAndroid', { value: { blockers: ['x'] } });
    await page.click('.act-run[data-item="android"]');
    await rig.idle();
    assert.equal(await page.locator('.outcome').count(), 0);
    assert.deepEqual(rig.errors, []);
    await rig.close();
  });
});
