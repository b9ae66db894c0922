import test from 'node:test';
import assert from 'node:assert/strict';
import { rigFor, MOVE } from './harness.mjs';

const norm = (s) => s.replace(/[ \t\n]+/g, ' ').replace(/^ | $/g, '');
const bundle = (component, version, bytes = 135200000) => ({ path: 'C:/b.zip', component, version, created: '', notes: '', files: 3, bytes });

async function show(rig, info) {
  await rig.answer('Probe', { value: info });
  await rig.page.click('#btn-probe');
  await rig.idle();
}

async function card(rig, key) {
  const page = rig.page;
  const run = page.locator(`.act-run[data-item="${key}"]`);
  return {
    status: norm(await page.textContent(`#item-${key} .item-status .st-main`)),
    sub: (await page.locator(`#item-${key} .st-sub`).allTextContents()).map(norm),
    label: norm(await run.textContent()),
    primary: (await run.getAttribute('class')).includes(' go '),
  };
}

test('item cards: status column and main button', async (t) => {
  const rig = await rigFor(t);

  await t.test('status cases and labels with the newest version v1.3.0 found', async () => {
    const page = await rig.open({ locale: 'en-US', answers: { LatestVersion: { value: 'v1.3.0' } } });
    await rig.connectWith(MOVE);
    const cases = [
      // [name, info patch, bundle answer to choose or null, status, sub lines, label, primary]
      ['up to date', { veyraVersion: 'v1.3.0' }, null, 'Installed v1.3.0\u3000up to date', [], 'Reinstall Veyra', false],
      ['update, no bundle', { veyraVersion: 'v1.2.1' }, null, 'Installed v1.2.1\u3000→ v1.3.0', [], 'Download and update', true],
      ['pre-release older than release', { veyraVersion: 'v1.3.0-rc.2' }, null, 'Installed v1.3.0-rc.2\u3000→ v1.3.0', [], 'Download and update', true],
      ['newer than the newest', { veyraVersion: 'v1.10.0' }, null, 'Installed v1.10.0\u3000up to date', [], 'Reinstall Veyra', false],
      ['installed without version', { veyraVersion: '' }, null, 'Installed', [], 'Reinstall Veyra', false],
      ['not installed', { veyraInstalled: false, veyraVersion: '' }, null, 'Not installed, downloads about 135 MB', [], 'Download and install', true],
      ['not installed, bundle in hand', { veyraInstalled: false, veyraVersion: '' }, bundle('veyra', 'v1.3.0'), 'Not installed', ['bundle v1.3.0\u3000135.2 MB'], 'Install Veyra', true],
      ['update with bundle in hand', { veyraVersion: 'v1.2.1' }, 'kept', 'Installed v1.2.1\u3000→ v1.3.0', ['bundle v1.3.0\u3000135.2 MB'], 'Update Veyra', true],
      ['up to date with bundle in hand', { veyraVersion: 'v1.3.0' }, 'kept', 'Installed v1.3.0\u3000up to date', ['bundle v1.3.0\u3000135.2 MB'], 'Reinstall Veyra', false],
    ];
    for (const [name, patch, chosen, status, sub, label, primary] of cases) {
      await show(rig, { ...MOVE, ...patch });
      if (chosen && chosen !== 'kept') {
        await rig.answer('ChooseBundle', { value: chosen });
        await page.click('.act-choose[data-item="veyra"]');
        await rig.idle();
      }
      assert.deepEqual(await card(rig, 'veyra'), { status, sub, label, primary }, name);
    }
    // Android: newest is androidVer of the release record (v1.3.0).
    const android = [
      [{ androidInstalled: false }, 'Not installed, downloads about 600 MB', 'Download and install', true],
      [{ androidInstalled: true, androidVersion: 'v1.2.0' }, 'Installed v1.2.0\u3000→ v1.3.0', 'Download and update', true],
      [{ androidInstalled: true, androidVersion: 'v1.3.0' }, 'Installed v1.3.0\u3000up to date', 'Reinstall Android', false],
    ];
    for (const [patch, status, label, primary] of android) {
      await show(rig, { ...MOVE, ...patch });
      assert.deepEqual(await card(rig, 'android'), { status, sub: [], label, primary }, JSON.stringify(patch));
    }
    assert.equal(await page.locator('#item-veyra .ok').first().textContent(), 'Installed');
    assert.equal(await page.locator('#item-veyra .st-main .mono').count(), 2); // v1.2.1 → v1.3.0
    await rig.close();
  });

  await t.test('no newest version found: the release tag stands in; Chinese labels', async () => {
    const page = await rig.open({ locale: 'zh-CN', answers: { LatestVersion: { value: '' } } });
    await rig.connectWith({ ...MOVE, veyraVersion: 'v1.2.0' });
    assert.deepEqual(await card(rig, 'veyra'), { status: '已安装 v1.2.0\u3000可更新到 v1.2.1', sub: [], label: '下载并更新', primary: true });
    await show(rig, { ...MOVE, veyraVersion: 'v1.2.1' });
    assert.deepEqual(await card(rig, 'veyra'), { status: '已安装 v1.2.1\u3000已是最新', sub: [], label: '重新安装 Veyra', primary: false });
    await rig.answer('ChooseBundle', { value: bundle('android-rmppm', 'v1.3.0', 600000000) });
    await page.click('.act-choose[data-item="android"]');
    await rig.idle();
    assert.equal((await card(rig, 'android')).label, '安装 Android');
    await rig.close();
  });

  await t.test('language pack hint', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith(MOVE);
    const cases = [
      [{ langpackLatest: 'v2.1', langpackVersion: 'v2.0' }, true],
      [{ langpackLatest: 'v2.1', langpackVersion: '' }, true],
      [{ langpackLatest: 'v2.1', langpackVersion: 'v2.1' }, false],
      [{ langpackLatest: '', langpackVersion: '' }, false],
      [{ langpackLatest: 'v2.1', langpackVersion: '', veyraInstalled: false }, false],
    ];
    for (const [patch, hint] of cases) {
      await show(rig, { ...MOVE, ...patch });
      const sub = (await card(rig, 'veyra')).sub;
      assert.deepEqual(sub, hint ? ['Language pack v2.1 available (Veyra → Discover → System)'] : [], JSON.stringify(patch));
    }
    assert.equal(await page.locator('#item-android .st-sub').count(), 0);
    await rig.close();
  });

  await t.test('a downloaded bundle of the wrong component leaves the card as it was and asks nothing', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith({ ...MOVE, veyraInstalled: false, veyraVersion: '' });
    await rig.answer('DownloadBundle', { value: bundle('android-rmppm', 'v1.3.0') });
    await page.click('.act-run[data-item="veyra"]');
    await rig.idle();
    const [[, [urls, proxy]]] = await rig.calls('DownloadBundle');
    assert.deepEqual(urls.map((u) => u.split('/').pop()), ['veyra-bundle.zip', 'veyra-bundle.zip']);
    assert.equal(proxy, '');
    assert.equal(await page.evaluate(() => window.__fake.count('Confirm')), 0);
    assert.deepEqual(await card(rig, 'veyra'), { status: 'Not installed, downloads about 135 MB', sub: [], label: 'Download and install', primary: true });
    await rig.close();
  });
});

test('disabled controls, progress and the end of a task', async (t) => {
  const rig = await rigFor(t);
  const TASK_CONTROLS = ['#btn-probe', '#btn-disconnect', '#btn-export-diag', '.act-run[data-item="veyra"]', '.act-run[data-item="android"]',
    '.act-uninstall', '.act-uninstall-android', '.act-choose[data-item="veyra"]', '.act-choose[data-item="android"]', '.chk-replace',
    '#btn-diag', '#chk-removedata', '.act-plan[data-item="veyra"]', '.act-plan[data-item="android"]', '#btn-repair', '#btn-boot-android',
    '#btn-stock', '#btn-apks', '#btn-reset-data'];
  const NEVER = ['#btn-settings', '.act-more[data-item="veyra"]', '.act-more[data-item="android"]', '#btn-logdir'];
  const disabledMap = async (page) => {
    const out = {};
    for (const sel of [...TASK_CONTROLS, ...NEVER, '#btn-cancel']) {
      // Both choose buttons of a card share their class: all must agree.
      const states = await page.locator(sel).evaluateAll((els) => els.map((e) => (e.disabled ? 'off' : 'on')));
      out[sel] = states.length === 0 ? 'absent' : new Set(states).size === 1 ? states[0] : 'mixed';
    }
    return out;
  };
  const expect = (overrides) => Object.fromEntries([...TASK_CONTROLS, ...NEVER, '#btn-cancel'].map((s) => [s, overrides[s] ?? 'on']));

  await t.test('idle and busy, with the device-dependent rules', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith({ ...MOVE, androidInstalled: true, androidVersion: 'v1.3.0' });
    await page.click('.act-more[data-item="veyra"]');
    await page.click('.act-more[data-item="android"]');
    // Idle in the reMarkable system, no bundles in hand.
    assert.deepEqual(await disabledMap(page), expect({
      '.act-plan[data-item="veyra"]': 'off', '.act-plan[data-item="android"]': 'off', '#btn-stock': 'off', '#btn-apks': 'off', '#btn-cancel': 'absent',
      '.act-choose[data-item="veyra"]': 'on',
    }));
    // Idle in Android mode, with a Veyra bundle in hand.
    await rig.answer('ChooseBundle', { value: bundle('veyra', 'v1.3.0') });
    await page.click('.act-choose[data-item="veyra"]');
    await show(rig, { ...MOVE, androidInstalled: true, androidVersion: 'v1.3.0', inAndroidMode: true, xochitlActive: false });
    assert.deepEqual(await disabledMap(page), expect({
      '.act-plan[data-item="android"]': 'off', '#btn-repair': 'off', '#btn-boot-android': 'off', '#btn-reset-data': 'off', '#btn-cancel': 'absent',
    }));
    // Idle, no Android and no kit.
    await show(rig, { ...MOVE, tovikInstalled: false, androidInstalled: false });
    const idle = await disabledMap(page);
    for (const sel of ['#btn-repair', '#btn-boot-android', '#btn-reset-data', '#btn-stock', '#btn-apks']) assert.equal(idle[sel], 'off', sel);
    assert.equal(idle['.act-plan[data-item="veyra"]'], 'on');
    assert.equal(idle['.act-uninstall-android'], 'absent');
    // Busy with an item task: every task control is off, cancel appears.
    await show(rig, { ...MOVE, androidInstalled: true, androidVersion: 'v1.3.0', inAndroidMode: true });
    await rig.answer('DownloadBundle', { pending: true });
    await page.click('.act-run[data-item="android"]');
    await rig.idle();
    const busy = await disabledMap(page);
    for (const sel of TASK_CONTROLS) assert.equal(busy[sel], 'off', sel);
    for (const sel of NEVER) assert.equal(busy[sel], 'on', sel);
    assert.equal(busy['#btn-cancel'], 'on');
    assert.equal(await page.getAttribute('#item-android', 'class'), 'item working');
    assert.equal(await page.getAttribute('#item-veyra', 'class'), 'item');
    // A second task click while busy does nothing.
    await page.locator('#btn-repair').dispatchEvent('click');
    await page.click('#btn-cancel');
    await rig.idle();
    assert.equal(await page.evaluate(() => window.__fake.count('RepairPanel')), 0);
    assert.equal(await page.evaluate(() => window.__fake.count('Cancel')), 1);
    await rig.settle('DownloadBundle', { error: 'context canceled' });
    assert.deepEqual(await disabledMap(page), expect({
      '.act-plan[data-item="android"]': 'off', '#btn-repair': 'off', '#btn-boot-android': 'off', '#btn-reset-data': 'off', '#btn-cancel': 'absent',
    }));
    assert.match((await rig.logLines()).pop(), /^\d\d:\d\d:\d\d {2}✗ cancelled$/);
    assert.equal(await page.evaluate(() => window.__fake.count('Confirm')), 0);
    await rig.close();
  });

  await t.test('a plain busy step disables the task controls on the connect card too', async () => {
    const page = await rig.open({ answers: { Confirm: { value: true }, EmergencyRepair: { pending: true } } });
    await page.click('summary >> nth=1');
    await page.click('#btn-rescue');
    await rig.idle();
    assert.equal(await page.isDisabled('#btn-rescue'), true);
    assert.equal(await page.isDisabled('#btn-connect'), false);
    assert.equal(await page.isDisabled('#lnk-lang'), false);
    assert.equal(await page.locator('#btn-cancel').count(), 1);
    assert.match(await rig.logText(), /没填 SSH 密码/);
    await rig.settle('EmergencyRepair', { value: null });
    assert.equal(await page.locator('#btn-cancel').count(), 0);
    assert.equal(await page.evaluate(() => window.__fake.count('Probe')), 0);
    await rig.close();
  });

  await t.test('progress moves the working card bar; total 0 leaves it; done beyond total fills it', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith({ ...MOVE, veyraInstalled: false });
    assert.equal(await page.isHidden('#dl-veyra'), true);
    await rig.emit('progress', { done: 10, total: 100 }); // no task: nothing moves
    await rig.answer('DownloadBundle', { pending: true });
    await page.click('.act-run[data-item="veyra"]');
    await rig.idle();
    assert.equal(await page.isVisible('#dl-veyra'), true);
    assert.equal(await page.isHidden('#dl-android'), true);
    const width = () => page.evaluate(() => document.querySelector('#dl-veyra .bar').style.width);
    const pct = async () => parseFloat(await width());
    assert.equal(await width(), '');
    for (const [p, want] of [[{ done: 1, total: 3 }, 33.3], [{ done: 5, total: 0 }, 33.3], [{ done: 5, total: -1 }, 33.3], [{ done: 2500, total: 1000 }, 100]]) {
      await rig.emit('progress', p);
      assert.equal(await pct(), want, JSON.stringify(p));
    }
    // The end of an item task probes, redraws without the bar and flashes the drawing.
    await rig.answer('Probe', { value: { ...MOVE, model: 'after' } });
    await rig.settle('DownloadBundle', { value: bundle('veyra', 'v1.3.0') });
    await page.waitForSelector('#h-model:text("after")');
    assert.equal(await page.isHidden('#dl-veyra'), true);
    assert.equal(await page.getAttribute('.device-card .device', 'class'), 'device refresh');
    await rig.close();
  });

  await t.test('a transfer shows its figures beside the bar in the page language; the device steps go on after it', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith({ ...MOVE, veyraInstalled: false });
    await rig.answer('DownloadBundle', { pending: true });
    await page.click('.act-run[data-item="veyra"]');
    await rig.idle();
    const seen = async () => ({
      width: parseFloat(await page.evaluate(() => document.querySelector('#dl-veyra .bar').style.width)),
      figures: norm(await page.textContent('#fig-veyra')),
    });
    const sending = { done: 12_300_000, total: 40_000_000, rate: 2_100_000, secondsLeft: 74, what: 'transfer' };
    const steps = [
      // [what arrives, language to switch to first (a redraw), bar width, figures]
      [['progress', sending], null, 30.8, 'Sent to the device 12.3 MB of 40.0 MB · 2.1 MB/s · 1:14 left'],
      [null, 'zh', 30.8, '已传到设备 12.3 MB / 40.0 MB · 2.1 MB/s · 还剩 1:14'],
      [['progress', { ...sending, done: 40_000_000, secondsLeft: 0 }], null, 100, '已传到设备 40.0 MB / 40.0 MB · 2.1 MB/s'],
      [['log', '12:00:01  → 阶段 3/6: 编译'], null, 33.3, '设备端步骤 3/6'],
      [null, 'en', 33.3, 'Step 3 of 6 on the device'],
      [['progress', { done: 5_000_000, total: 25_000_000, rate: 0, secondsLeft: -1, what: 'download' }], null, 20, 'Downloaded 5.0 MB of 25.0 MB'],
      // A report without a total leaves the bar and its figures as they were.
      [['progress', { done: 9_000_000, total: -1, rate: 100, secondsLeft: -1, what: 'download' }], null, 20, 'Downloaded 5.0 MB of 25.0 MB'],
    ];
    for (const [event, lang, width, figures] of steps) {
      if (lang) {
        // The settings switch the language while the task runs: the page redraws.
        await page.click('#btn-settings');
        await page.check(`input[name="lang"][value="${lang}"]`);
        await page.click('#btn-close-settings');
        await rig.idle();
      }
      if (event) await rig.emit(...event);
      assert.deepEqual(await seen(), { width, figures }, JSON.stringify(event ?? lang));
    }
    await rig.answer('Probe', { value: MOVE });
    await rig.settle('DownloadBundle', { error: 'download failed' });
    await page.waitForSelector('#dl-veyra', { state: 'hidden' });
    assert.equal(await page.locator('#fig-veyra').count(), 0);
    await rig.close();
  });
});
