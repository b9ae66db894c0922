import test from 'node:test';
import assert from 'node:assert/strict';
import { rigFor, MOVE } from './harness.mjs';

const norm = (s) => s.replace(/\s+/g, ' ').trim();

// Replaces the record on screen through the re-detect button.
async function show(rig, info) {
  await rig.answer('Probe', { value: info });
  await rig.page.click('#btn-probe');
  await rig.idle();
}

test('status card and item cards', async (t) => {
  const rig = await rigFor(t);

  await t.test('status rows, codenames and which item cards exist', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith(MOVE);
    const row = async (id) => norm(await page.textContent(id));
    assert.equal(await page.textContent('#h-model'), 'reMarkable Paper Pro Move');
    assert.equal(await row('.live'), 'Connected, reMarkable system running Direct USB connection, no server involved, your notes are never read.');
    assert.equal(await row('#v-firmware'), '3.22.0.64 (20260702000000)');
    assert.equal(await page.textContent('#v-arch'), 'aarch64（Chiappa）');
    assert.equal(await page.textContent('#v-slot'), '/dev/mmcblk0p2\u3000error count a=0 b=1');
    assert.equal(await page.textContent('#v-free'), 'system partition 1,234 MB\u3000/home 20,480 MB');
    assert.equal(await page.locator('#v-free .qty').count(), 2);
    assert.equal(await page.locator('#item-android').count(), 1);

    const cases = [
      [{ modelKey: 'rmpp', model: 'reMarkable Paper Pro' }, 'aarch64（Ferrari）', false],
      [{ modelKey: 'rm2', model: 'reMarkable 2', arch: 'armv7l' }, 'armv7l（Zero Sugar）', false],
      [{ modelKey: 'unknown', model: 'Unknown model (armv7l)', arch: 'armv7l' }, 'armv7l', false],
      [{ modelKey: 'rmppm' }, 'aarch64（Chiappa）', true],
    ];
    for (const [patch, arch, android] of cases) {
      await show(rig, { ...MOVE, ...patch });
      assert.equal(await page.textContent('#v-arch'), arch, patch.modelKey);
      assert.equal(await page.locator('#item-veyra').count(), 1);
      assert.equal(await page.locator('#item-android').count(), android ? 1 : 0, patch.modelKey);
    }

    await show(rig, { ...MOVE, imgVersion: '', fwVersion: '20260702000000' });
    assert.equal(await row('#v-firmware'), '20260702000000');
    await show(rig, { ...MOVE, imgVersion: '', fwVersion: '' });
    assert.equal(await row('#v-firmware'), 'unknown');
    await show(rig, { ...MOVE, activeSlot: '' });
    assert.equal(await row('#v-slot'), 'no A/B slots on this model');
    await show(rig, { ...MOVE, inAndroidMode: true, xochitlActive: false });
    assert.match(await row('.live'), /^Connected, now in Android/);
    assert.equal(await page.locator('.device .d-tile').count(), 20);
    await show(rig, { ...MOVE, xochitlActive: false });
    assert.match(await row('.live'), /^Connected, reMarkable system not running/);
    assert.equal(await page.locator('#lnk-lang').count(), 0);
    await page.click('#btn-settings');
    await page.check('input[name="lang"][value="zh"]');
    await page.click('#btn-close-settings');
    await show(rig, { ...MOVE, imgVersion: '', fwVersion: '' });
    assert.equal(await row('#v-firmware'), '未知');
    await show(rig, { ...MOVE, activeSlot: '' });
    assert.equal(await row('#v-slot'), '该机型无 A/B 槽');
    assert.deepEqual(rig.errors, []);
    await rig.close();
  });

  await t.test('the device drawing follows the four flags', async () => {
    const page = await rig.open();
    const count = (sel) => page.locator(`.device ${sel}`).count();
    assert.equal(await count('.d-dash'), 1);
    assert.equal(await count('.d-doc'), 0);
    assert.equal(await page.getAttribute('.device', 'aria-label'), '设备');
    await rig.connectWith({ ...MOVE, veyraInstalled: false });
    assert.deepEqual([await count('.d-dash'), await count('.d-doc'), await count('.d-nav'), await count('.d-live'), await count('.d-second')], [0, 6, 3, 0, 0]);
    await show(rig, { ...MOVE, androidInstalled: true });
    assert.deepEqual([await count('.d-nav'), await count('.d-live'), await count('.d-second')], [4, 1, 1]);
    assert.equal(await page.getAttribute('.device .d-live', 'y'), '59');
    assert.equal(await page.getAttribute('.device', 'viewBox'), '0 0 146 190');
    await rig.close();
  });

  await t.test('markup characters from the tablet, a bundle or the backend show as text', async () => {
    const page = await rig.open({ locale: 'en-US', answers: { LatestVersion: { value: 'v9<i>' } } });
    const evil = '<img src=x onerror="window.__pwned=1">&amp;"';
    await rig.connectWith({ ...MOVE, model: evil, imgVersion: evil, arch: '<b>arm</b>', activeSlot: '<u>p2</u>', veyraVersion: 'v1<s>', langpackLatest: '<script>x</script>', langpackVersion: '' });
    assert.equal(await page.textContent('#h-model'), evil);
    assert.match(await page.textContent('#v-firmware'), /^<img src=x onerror="window.__pwned=1">&amp;" \(/);
    assert.match(await page.textContent('#v-arch'), /^<b>arm<\/b>/);
    assert.match(await page.textContent('#v-slot'), /^<u>p2<\/u>/);
    assert.match(norm(await page.textContent('#item-veyra .item-status')), /Installed v1<s>.*v9<i>.*Language pack <script>x<\/script> available/);
    assert.equal(await page.locator('#app img, #app b, #app u, #app s, #app i, #app script').count(), 0);
    await rig.answer('ChooseBundle', { value: { path: 'x', component: 'veyra', version: '<em>v2</em>', created: '', notes: '', files: 1, bytes: 1 } });
    await page.click('.act-more[data-item="veyra"]');
    await page.click('.act-choose[data-item="veyra"]');
    await rig.idle();
    assert.match(await page.textContent('#item-veyra .item-status'), /bundle <em>v2<\/em>/);
    await rig.answer('PlanVeyra', { value: { files: [{ device: '/a<b>', source: 'x&y', size: 2048 }], totalBytes: 2048, warnings: ['<blink>w</blink>'] } });
    await page.click('.act-plan[data-item="veyra"]');
    await rig.idle();
    assert.equal(await page.textContent('#plan-veyra .warn'), '<blink>w</blink>');
    assert.equal(await page.textContent('#plan-veyra .files'), '/a<b>  ←  x&y  (2 KB)');
    await rig.answer('PlanVeyra', { error: 'bad <bundle> & "component"' });
    await page.click('.act-plan[data-item="veyra"]');
    await rig.idle();
    assert.equal(await page.textContent('#plan-veyra .block'), 'bad <bundle> & "component"');
    await page.click('#btn-settings');
    await page.fill('#proxy', ' http://a"b<c>:1 ');
    await page.press('#proxy', 'Tab');
    await page.click('#btn-close-settings');
    await page.click('#btn-settings');
    assert.equal(await page.inputValue('#proxy'), 'http://a"b<c>:1');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(rig.errors, []);
    await rig.close();
  });

  await t.test('a record with missing or null fields draws without "undefined" or "null"', async () => {
    const page = await rig.open({ locale: 'en-US', answers: { Release: { value: null } } });
    const nulls = Object.fromEntries(Object.keys(MOVE).map((k) => [k, null]));
    for (const info of [{}, nulls, { ...MOVE, rootFreeMB: null, homeFreeMB: undefined, errcntA: null, veyraVersion: null, langpackLatest: null }]) {
      await rig.answer('Connect', { value: info });
      await page.fill('#password', 'pw');
      await page.click('#btn-connect');
      await page.waitForSelector('#btn-disconnect');
      await page.click('.act-more[data-item="veyra"]');
      const text = await page.textContent('#app');
      assert.doesNotMatch(text, /undefined|null|NaN/, JSON.stringify(info));
      await page.click('#btn-disconnect');
      await rig.idle();
    }
    assert.match(await page.textContent('#app'), /Connect your tablet/);
    assert.deepEqual(rig.errors, []);
    await rig.close();
  });
});
