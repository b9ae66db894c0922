import test from 'node:test';
import assert from 'node:assert/strict';
import { rigFor, MOVE } from './harness.mjs';

const norm = (s) => s.replace(/[ \t\n]+/g, ' ').trim();
const bundle = (component, version, bytes = 135200000) => ({ path: 'C:/b.zip', component, version, created: '', notes: '', files: 3, bytes });
const names = (calls) => calls.map((c) => c[0]);
const since = async (rig, n) => (await rig.calls()).slice(n);
const mark = async (rig) => (await rig.calls()).length;
const confirms = async (rig) => (await rig.calls('Confirm')).map((c) => c[1]);

async function choose(rig, key, b) {
  await rig.answer('ChooseBundle', { value: b });
  // An installed item offers the choice only in its details.
  if (await rig.page.getAttribute(`.act-more[data-item="${key}"]`, 'aria-expanded') === 'false') await rig.page.click(`.act-more[data-item="${key}"]`);
  await rig.page.click(`.act-choose[data-item="${key}"] >> nth=0`);
  await rig.idle();
}

test('main button of an item', async (t) => {
  const rig = await rigFor(t);

  await t.test('Veyra: download, probe, confirm worded from the record before the download, run', async () => {
    const cases = [
      // [record before, record the download's probe returns, confirm text]
      [{ veyraVersion: 'v1.2.1' }, { veyraInstalled: false, veyraVersion: '' },
        'Update Veyra and its injection base on this device? Do not unplug during the process.'],
      [{ veyraInstalled: false, veyraVersion: '' }, { veyraVersion: 'v1.3.0' },
        'Install Veyra and its injection base on this device? Do not unplug during the process.'],
    ];
    for (const [before, after, text] of cases) {
      const page = await rig.open({ locale: 'en-US', answers: { LatestVersion: { value: 'v1.3.0' } } });
      await rig.connectWith({ ...MOVE, ...before });
      await rig.answer('DownloadBundle', { pending: true });
      await rig.answer('Confirm', { value: true });
      await rig.answer('RunVeyra', { pending: true });
      const n = await mark(rig);
      await page.click('.act-run[data-item="veyra"]');
      await rig.idle();
      await rig.answer('Probe', { value: { ...MOVE, ...after } });
      await rig.settle('DownloadBundle', { value: bundle('veyra', 'v1.3.0') });
      await page.waitForSelector('#item-veyra.working');
      assert.deepEqual(names(await since(rig, n)), ['DownloadBundle', 'Probe', 'Confirm', 'RunVeyra']);
      assert.deepEqual(await confirms(rig), [['Confirm', text]]);
      await rig.answer('Probe', { value: { ...MOVE, veyraVersion: 'v1.3.0' } });
      await rig.settle('RunVeyra', { value: null });
      assert.deepEqual(names(await since(rig, n)), ['DownloadBundle', 'Probe', 'Confirm', 'RunVeyra', 'Probe']);
      assert.equal(await page.locator('#item-veyra.working').count(), 0);
      assert.equal(norm(await page.textContent('#item-veyra .st-main')), 'Installed v1.3.0\u3000up to date');
      await rig.close();
    }
  });

  await t.test('a bundle in hand skips the download; a reinstall asks with the update text; declining runs nothing', async () => {
    const page = await rig.open({ locale: 'zh-CN' });
    await rig.connectWith(MOVE);
    await choose(rig, 'veyra', bundle('veyra', 'v1.2.1'));
    await rig.answer('Confirm', { value: false });
    const n = await mark(rig);
    await page.click('.act-run[data-item="veyra"]');
    await rig.idle();
    assert.deepEqual(names(await since(rig, n)), ['Confirm']);
    assert.deepEqual(await confirms(rig), [['确认', '确定要在这台设备上更新 「Veyra」及其注入底座 吗？过程中请不要拔线。']]);
    assert.equal(await page.locator('#btn-cancel').count(), 0);
    // A failing dialog counts as declined, and says why.
    await rig.answer('Confirm', { error: 'dialog failed' });
    await page.click('.act-run[data-item="veyra"]');
    await rig.idle();
    assert.equal(await page.evaluate(() => window.__fake.count('RunVeyra')), 0);
    assert.match((await rig.logLines()).pop(), /✗ dialog failed$/);
    await rig.close();
  });

  await t.test('Android: plan first; blockers unfold the details with no confirmation', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith({ ...MOVE, androidInstalled: true, androidVersion: 'v1.2.0' });
    await choose(rig, 'android', bundle('android-rmppm', 'v1.3.0', 6e8));
    await page.check('.chk-replace');
    await rig.answer('PlanAndroid', { value: { blockers: ['Only 900 MB free in /home, 2,000 MB needed'], warnings: [], files: ['boot/android'], totalBytes: 5, slot: 'a', hasSystemPkg: true } });
    await page.click('.act-more[data-item="android"]');
    assert.equal(await page.locator('#more-android').count(), 0);
    await page.click('.act-run[data-item="android"]');
    await page.waitForSelector('#plan-android .block');
    assert.equal(await page.textContent('#plan-android .block'), 'Only 900 MB free in /home, 2,000 MB needed');
    assert.equal(await page.getAttribute('.act-more[data-item="android"]', 'aria-expanded'), 'true');
    assert.deepEqual((await rig.calls('PlanAndroid')).map((c) => c[1]), [[true]]);
    assert.equal(await page.evaluate(() => window.__fake.count('Confirm') + window.__fake.count('RunAndroid')), 0);

    // A failing plan is logged and stops the flow.
    await rig.answer('PlanAndroid', { error: 'not a Paper Pro Move' });
    await page.click('.act-run[data-item="android"]');
    await rig.idle();
    assert.match((await rig.logLines()).pop(), /✗ not a Paper Pro Move$/);
    assert.equal(await page.evaluate(() => window.__fake.count('Confirm')), 0);

    // No blockers: confirm (an update, Android being installed) and run with the tick.
    await rig.answer('PlanAndroid', { value: { blockers: [], files: [], totalBytes: 0, slot: 'a' } });
    await rig.answer('Confirm', { value: true });
    const n = await mark(rig);
    await page.click('.act-run[data-item="android"]');
    await rig.idle();
    assert.deepEqual(names(await since(rig, n)), ['PlanAndroid', 'Confirm', 'RunAndroid', 'Probe']);
    assert.deepEqual((await confirms(rig)).pop(), ['Confirm', 'Update single-slot Android on this device? Do not unplug during the process.']);
    assert.deepEqual((await rig.calls('RunAndroid'))[0][1], [true]);
    await rig.close();
  });

  await t.test('a failed download: proxy hint only when the system has one', async () => {
    const cases = [
      [{ value: 'http://10.1.1.1:3128' }, true],
      [{ value: '' }, false],
      [{ error: 'reg query failed' }, false],
    ];
    for (const [detect, hint] of cases) {
      const page = await rig.open({ locale: 'en-US', answers: { DownloadBundle: { error: 'all sources failed' }, DetectProxy: detect } });
      await rig.connectWith({ ...MOVE, veyraInstalled: false });
      await page.click('.act-run[data-item="veyra"]');
      await rig.idle();
      const text = await rig.logText();
      assert.equal(/System proxy http:\/\/10\.1\.1\.1:3128 detected/.test(text), hint, JSON.stringify(detect));
      assert.match((await rig.logLines()).pop(), /✗ all sources failed$/);
      assert.equal(await page.evaluate(() => window.__fake.count('Confirm')), 0);
      await rig.close();
    }
  });
});

test('plan previews', async (t) => {
  const rig = await rigFor(t);

  await t.test('Veyra: summary, the four feature notes both ways, warnings, file list', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith(MOVE);
    await page.click('.act-more[data-item="veyra"]');
    await choose(rig, 'veyra', bundle('veyra', 'v1.3.0'));
    const files = [{ device: '/home/root/tovikan/bin/ime', source: 'dist/ime', size: 2048000 }, { device: '/etc/x', source: 'etc/x', size: 600 }];
    const cases = [
      [{ needXovi: true, deployRime: true, qmlInject: true, librarian: true },
        ['No xovi on the device, it will be deployed first', 'Sentence input (librime, Pinyin + Wubi86)', 'Runtime QML injection', 'librarian hot import']],
      [{ needXovi: false, deployRime: false, qmlInject: false, librarian: false },
        ['xovi present', 'No librime in the bundle, Veyra’s built-in input engine is used (word by word)', 'qmd injection', 'librarian not installed']],
    ];
    for (const [flags, notes] of cases) {
      await rig.answer('PlanVeyra', { value: { files, totalBytes: 2048600, warnings: ['firmware 3.23 not tested'], ...flags } });
      await page.click('.act-plan[data-item="veyra"]');
      await rig.idle();
      assert.equal(await page.textContent('#plan-veyra .plan-sum'), 'Writes 2 files, 2.0 MB total');
      assert.equal(await page.textContent('#plan-veyra .plan-sum .qty'), '2');
      assert.deepEqual(await page.locator('#plan-veyra .features li').allTextContents(), notes);
      assert.deepEqual(await page.locator('#plan-veyra .warn').allTextContents(), ['firmware 3.23 not tested']);
      // In the total's unit (1,000 bytes): 2,048,000 bytes are 2048 KB of a 2.0 MB total.
      assert.equal(await page.textContent('#plan-veyra .files'), '/home/root/tovikan/bin/ime  ←  dist/ime  (2048 KB)\n/etc/x  ←  etc/x  (1 KB)');
    }
    assert.equal(await page.evaluate(() => window.__fake.count('Confirm')), 0, 'a preview asks nothing');
    await rig.close();
  });

  await t.test('Android: blockers, warnings, writes-slot and the system package note', async () => {
    const page = await rig.open({ locale: 'zh-CN' });
    await rig.connectWith({ ...MOVE, androidInstalled: true, androidVersion: 'v1.3.0' });
    await page.click('.act-more[data-item="android"]');
    await choose(rig, 'android', bundle('android-rmppm', 'v1.3.0', 6e8));
    const cases = [
      // [hasSystemPkg, systemPresent, replace tick, note]
      [true, true, false, '设备已有 Android 系统，本次不覆盖。'],
      [true, true, true, '包含 Android 系统包，解包到 /home。'],
      [true, false, false, '包含 Android 系统包，解包到 /home。'],
      [false, true, false, '安装包不含系统包，沿用设备上已有的。'],
      [false, false, true, '安装包不含系统包，沿用设备上已有的。'],
    ];
    for (const [hasSystemPkg, systemPresent, tick, note] of cases) {
      await page.setChecked('.chk-replace', tick);
      await rig.answer('PlanAndroid', { value: { blockers: ['<b>b1</b>', 'b2'], warnings: ['w1'], files: ['boot/Image', 'system.tar'], totalBytes: 600000000, slot: '/dev/mmcblk0p3', hasSystemPkg, systemPresent } });
      await page.click('.act-plan[data-item="android"]');
      await rig.idle();
      const plan = '#plan-android';
      assert.deepEqual(await page.locator(`${plan} .block`).allTextContents(), ['<b>b1</b>', 'b2']);
      assert.deepEqual(await page.locator(`${plan} .warn`).allTextContents(), ['w1']);
      assert.equal(await page.textContent(`${plan} .plan-sum`), '写入 2 个文件，共 600.0 MB，本槽 /dev/mmcblk0p3');
      assert.equal(await page.textContent(`${plan} .plan-sum .mono`), '/dev/mmcblk0p3');
      assert.equal(norm(await page.textContent(`${plan} .note`)).split(' /boot')[0], note, JSON.stringify([hasSystemPkg, systemPresent, tick]));
      assert.equal(await page.textContent(`${plan} .files`), 'boot/Image\nsystem.tar');
      assert.deepEqual((await rig.calls('PlanAndroid')).pop()[1], [tick]);
    }
    // The order: blockers, warnings, summary, note, file list.
    const order = await page.evaluate(() => Array.from(document.querySelector('#plan-android').children).map((e) => e.className || e.tagName));
    assert.deepEqual(order, ['block', 'block', 'warn', 'plan-sum', 'note', 'fold']);
    assert.equal(await page.evaluate(() => window.__fake.count('Confirm')), 0);
    await rig.close();
  });
});

test('which actions ask first', async (t) => {
  const rig = await rigFor(t);
  const ANDROID = { ...MOVE, androidInstalled: true, androidVersion: 'v1.3.0' };
  const IN_ANDROID = { ...ANDROID, inAndroidMode: true, xochitlActive: false };
  // [name, record, set-up, control, confirm text or null, operation, its arguments, item]
  const cases = [
    ['uninstall Veyra', MOVE, null, '.act-uninstall', 'Uninstall Veyra? The device returns to the stock boot configuration; the injection base’s files (/home/root/xovi, /home/root/shims) stay on the device, no longer loaded.', 'UninstallVeyra', [], 'veyra'],
    ['uninstall Android, keep data', ANDROID, null, '.act-uninstall-android', 'Uninstall Android (keep /home data)?', 'UninstallAndroid', [false], 'android'],
    ['uninstall Android with data', ANDROID, '#chk-removedata', '.act-uninstall-android', 'Uninstall Android and delete the system and data in /home?', 'UninstallAndroid', [true], 'android'],
    ['boot into Android', ANDROID, null, '#btn-boot-android', 'The device will reboot into Android (1 to 3 minutes). To come back, tap "Stock system" on the Android home screen. Continue?', 'BootAndroid', [], 'android'],
    ['reset Android data', ANDROID, null, '#btn-reset-data', 'Wipe all Android apps and settings? The next Android boot is a fresh first boot (about 5 minutes).', 'ResetAndroidData', [], 'android'],
    ['back to reMarkable', IN_ANDROID, null, '#btn-stock', null, 'ReturnToStock', [], 'android'],
    ['panel repair', MOVE, null, '#btn-repair', null, 'RepairPanel', [], 'veyra'],
    ['APKs', IN_ANDROID, null, '#btn-apks', null, 'InstallAPKs', [['C:/a.apk', 'C:/b b.apk']], 'android'],
  ];

  await t.test('confirmed and declined', async () => {
    const page = await rig.open({ locale: 'en-US', answers: { ChooseAPKs: { value: ['C:/a.apk', 'C:/b b.apk'] } } });
    await rig.connectWith(MOVE);
    for (const [name, info, setup, sel, text, op, args, item] of cases) {
      for (const yes of text ? [false, true] : [true]) {
        await rig.answer('Probe', { value: info });
        await page.click('#btn-probe');
        await rig.idle();
        for (const k of ['veyra', 'android']) {
          if (await page.getAttribute(`.act-more[data-item="${k}"]`, 'aria-expanded') === 'false') await page.click(`.act-more[data-item="${k}"]`);
        }
        if (setup) await page.check(setup);
        await rig.answer('Confirm', { value: yes });
        await rig.answer(op, { pending: true });
        const n = await mark(rig);
        await page.click(sel);
        await rig.idle();
        const asked = (await since(rig, n)).filter((c) => c[0] === 'Confirm').map((c) => c[1][1]);
        assert.deepEqual(asked, text ? [text] : [], `${name}: confirmation`);
        const ran = (await since(rig, n)).filter((c) => c[0] === op);
        if (!yes) {
          assert.deepEqual(ran, [], `${name}: declined runs nothing`);
          assert.equal(await page.locator('#btn-cancel').count(), 0);
          continue;
        }
        assert.deepEqual(ran.map((c) => c[1]), [args], `${name}: operation`);
        assert.equal(await page.getAttribute(`#item-${item}`, 'class'), 'item working', `${name}: item task`);
        await rig.settle(op, { value: null });
        assert.equal((await since(rig, n)).pop()[0], 'Probe', `${name}: probe after the task`);
        if (setup) await page.uncheck(setup);
      }
    }
    await rig.close();
  });

  await t.test('APKs: a cancelled or failing choice starts no task', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith(IN_ANDROID);
    await page.click('.act-more[data-item="android"]');
    for (const [answer, line] of [[{ value: null }, null], [{ value: [] }, null], [{ error: 'dialog failed' }, /✗ dialog failed$/]]) {
      await rig.answer('ChooseAPKs', answer);
      const before = (await rig.logLines()).length;
      await page.click('#btn-apks');
      await rig.idle();
      assert.equal(await page.evaluate(() => window.__fake.count('InstallAPKs')), 0);
      const lines = await rig.logLines();
      if (line) assert.match(lines.pop(), line); else assert.equal(lines.length, before);
    }
    await rig.close();
  });

  await t.test('boot diagnosis: one log entry between head and tail; a failure is logged', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith(ANDROID);
    await page.click('.act-more[data-item="android"]');
    await rig.answer('DiagnoseAndroid', { value: 'init: wrapper ok\nkernel: 6.1\n' });
    await page.click('#btn-diag');
    await rig.idle();
    const text = await rig.logText();
    assert.match(text, /\d\d:\d\d:\d\d {2}—— Android boot diagnostics ——\ninit: wrapper ok\nkernel: 6\.1\n—— Done; saved to the log folder, please send that file to the developer ——\n$/);
    assert.equal(await page.locator('#btn-cancel').count(), 0, 'not a task');
    await rig.answer('DiagnoseAndroid', { error: 'no Android system' });
    await page.click('#btn-diag');
    await rig.idle();
    assert.match((await rig.logLines()).pop(), /✗ no Android system$/);
    await rig.close();
  });
});
