// The page tells what happened where the user looks: each card keeps its own
// bundle, a result shows beside the control that was pressed, every line of the
// log has one time and every failure one line, "Remember password" holds only
// where there is a keychain, and a tablet that comes back by itself is shown.
import test from 'node:test';
import assert from 'node:assert/strict';
import { rigFor, MOVE } from './harness.mjs';

const STAMP = /^\d\d:\d\d:\d\d {2}/;

test('results where the user looks', async (t) => {
  const rig = await rigFor(t);
  // Chooses a Veyra bundle on the card and starts its install; the program's
  // answer to RunVeyra stays pending until the case settles it.
  const startInstall = async (page) => {
    await page.click('.act-more[data-item="veyra"]');
    await rig.answer('ChooseBundle', { value: { component: 'veyra', version: 'v1.2.1', bytes: 2e6 } });
    await page.click('.act-choose[data-item="veyra"]');
    await rig.idle();
    await rig.answer('Confirm', { value: true });
    await rig.answer('RunVeyra', { pending: true });
    await page.click('.act-run[data-item="veyra"]');
    await rig.idle();
  };

  await t.test('each card asks the program for a bundle of its own system', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith({ ...MOVE, veyraInstalled: false });
    await rig.answer('ChooseBundle', { value: { component: 'veyra', version: 'v1.2.1', bytes: 2e6 } });
    await page.click('.act-choose[data-item="veyra"]');
    await rig.idle();
    await rig.answer('ChooseBundle', { value: { component: 'android-rmppm', version: 'v1.3.0', bytes: 3e6 } });
    await page.click('.act-choose[data-item="android"]');
    await rig.idle();
    assert.deepEqual((await rig.calls('ChooseBundle')).map((c) => c[1]), [['veyra'], ['android-rmppm']]);
    assert.match(await page.textContent('#item-veyra .st-sub'), /bundle v1\.2\.1/);
    assert.match(await page.textContent('#item-android .st-sub'), /bundle v1\.3\.0/);

    // The program refuses the other system's bundle on this card: the card says
    // so, and both cards keep what they showed.
    await rig.answer('ChooseBundle', { error: 'this is a bundle for Android, not for Veyra' });
    await page.click('.act-choose[data-item="veyra"]');
    await rig.idle();
    assert.equal(await page.textContent('#outcome-veyra'), '✗ this is a bundle for Android, not for Veyra');
    assert.match(await page.textContent('#item-veyra .st-sub'), /bundle v1\.2\.1/);
    assert.match(await page.textContent('#item-android .st-sub'), /bundle v1\.3\.0/);
    await rig.close();
  });

  await t.test('a program line keeps its one time; a failed task is one line', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith(MOVE);
    await rig.emit('log', '08:00:25  Connected to 10.11.99.1:22');
    await rig.idle();
    assert.equal((await rig.logLines()).pop(), '08:00:25  Connected to 10.11.99.1:22');

    await startInstall(page);
    await rig.emit('log', '08:00:30  ✗ Install Veyra failed: the tablet stopped answering');
    await rig.settle('RunVeyra', { error: 'the tablet stopped answering' });
    const lines = await rig.logLines();
    for (const l of lines) assert.match(l, STAMP, l);
    for (const l of lines) assert.doesNotMatch(l, /^\d\d:\d\d:\d\d {2}\d\d:\d\d:\d\d/, l);
    assert.equal(lines.filter((l) => l.includes('✗')).length, 1, lines.join('\n'));
    assert.equal(await page.textContent('#outcome-veyra'), '✗ Install Veyra failed: the tablet stopped answering');

    // A failure the program did not log (no connection) still gets its line.
    await rig.answer('RunVeyra', { error: 'no device connected' });
    await page.click('.act-run[data-item="veyra"]');
    await rig.idle();
    assert.match((await rig.logLines()).pop(), /^\d\d:\d\d:\d\d {2}✗ no device connected$/);
    assert.equal(await page.textContent('#outcome-veyra'), '✗ no device connected');
    await rig.close();
  });

  for (const [locale, saved, failed] of [
    ['en-US', '✓ Diagnostics saved: C:/logs/diagnose-1.txt', '✗ Diagnostics failed: no device connected'],
    ['zh-CN', '✓ 诊断已保存: C:/logs/diagnose-1.txt', '✗ 收集诊断失败: 未连接设备'],
  ]) {
    await t.test(`diagnostics and a wrong password show beside their buttons (${locale})`, async () => {
      const page = await rig.open({ locale, answers: { Connect: { error: 'wrong password' } } });
      await page.fill('#password', 'bad');
      await page.click('#btn-connect');
      await rig.idle();
      assert.equal(await page.textContent('#connect-error'), '✗ wrong password');
      assert.equal((await rig.logLines()).filter((l) => l.includes('wrong password')).length, 0, 'the program logs it, not the page');
      // An empty password is said at the button too.
      await page.fill('#password', '');
      await page.click('#btn-connect');
      await rig.idle();
      assert.equal(await page.textContent('#connect-error'), locale === 'en-US' ? 'Enter the SSH password first' : '请先填 SSH 密码');

      await rig.connectWith(MOVE);
      await rig.answer('ExportDiagnostics', { pending: true });
      await page.click('#btn-export-diag');
      await rig.idle();
      await rig.emit('log', `09:10:11  ${saved}`);
      await rig.settle('ExportDiagnostics', { value: 'C:/logs/diagnose-1.txt' });
      assert.equal(await page.textContent('#outcome-status'), saved);
      assert.ok(await page.isVisible('#outcome-status'));

      await rig.answer('ExportDiagnostics', { pending: true });
      await page.click('#btn-export-diag');
      await rig.idle();
      assert.equal(await page.locator('#outcome-status').count(), 0, 'the last result goes with the next action');
      await rig.emit('log', `09:10:12  ${failed}`);
      await rig.settle('ExportDiagnostics', { error: failed.replace(/^✗ [^:]+: /, '') });
      assert.equal(await page.textContent('#outcome-status'), failed);
      assert.equal((await rig.logLines()).filter((l) => l.includes('✗')).length, 1);
      await rig.close();
    });
  }

  await t.test('the program\'s internal words for an ending are said in the user\'s, in both languages', async () => {
    for (const [locale, words] of [['en-US', 'the tablet stopped answering'], ['zh-CN', '设备不再响应']]) {
      const page = await rig.open({ locale });
      await rig.connectWith(MOVE);
      await startInstall(page);
      await rig.settle('RunVeyra', { error: 'transfer failed: Socket error: disconnected' });
      const outcome = await page.textContent('#outcome-veyra');
      assert.ok(outcome.includes(words), outcome);
      assert.ok(!outcome.includes('Socket error'), outcome);
      await rig.close();
    }
  });

  await t.test('"Restore sidebar entry" only where there is a Veyra to restore', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith({ ...MOVE, veyraInstalled: false, veyraActive: false, veyraVersion: '' });
    await page.click('.act-more[data-item="veyra"]');
    assert.equal(await page.isDisabled('#btn-repair'), true);
    await rig.close();
    const again = await rig.open({ locale: 'en-US' });
    await rig.connectWith(MOVE);
    await again.click('.act-more[data-item="veyra"]');
    assert.equal(await again.isDisabled('#btn-repair'), false);
    await rig.close();
  });

  await t.test('without a keychain "Remember password" is off, disabled and says why', async () => {
    const why = 'this computer has no system keychain (no D-Bus session bus); passwords are not remembered';
    const page = await rig.open({ locale: 'en-US', answers: { KeychainStatus: { value: why } } });
    await rig.idle();
    assert.equal(await page.isChecked('#chk-remember'), false);
    assert.equal(await page.isDisabled('#chk-remember'), true);
    assert.match(await page.textContent('.check-row .tip-text'), /no system keychain/);
    await rig.connectWith(MOVE);
    assert.deepEqual((await rig.calls('Connect')).pop()[1], ['10.11.99.1', 'pw', false]);
    await page.click('#btn-settings');
    assert.equal(await page.isChecked('#chk-remember2'), false);
    assert.equal(await page.isDisabled('#chk-remember2'), true);
    await rig.close();

    // With a keychain it stays ticked and is passed on.
    const page2 = await rig.open({ locale: 'en-US', answers: { KeychainStatus: { value: '' } } });
    assert.equal(await page2.isChecked('#chk-remember'), true);
    assert.equal(await page2.isDisabled('#chk-remember'), false);
    await rig.connectWith(MOVE);
    assert.deepEqual((await rig.calls('Connect')).pop()[1], ['10.11.99.1', 'pw', true]);
    await rig.close();
  });

  await t.test('a tablet that comes back by itself shows in the system it booted', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith(MOVE);
    assert.match(await page.textContent('.live'), /reMarkable system running/);
    // Lost while idle, then back in Android: the status card returns by itself.
    await rig.emit('conn', { state: 'reconnecting', host: '10.11.99.1' });
    await rig.emit('conn', { state: 'lost', host: '10.11.99.1' });
    await rig.idle();
    await page.waitForSelector('#conn-lost');
    await rig.emit('conn', { state: 'connected', host: '10.11.99.1', info: { ...MOVE, inAndroidMode: true, xochitlActive: false } });
    await rig.idle();
    await page.waitForSelector('#btn-disconnect');
    assert.match(await page.textContent('.live'), /^Connected, now in Android/);
    // A reconnect while connected updates the record too.
    await rig.emit('conn', { state: 'reconnecting', host: '10.11.99.1' });
    await rig.emit('conn', { state: 'connected', host: '10.11.99.1', info: MOVE });
    await rig.idle();
    assert.match(await page.textContent('.live'), /reMarkable system running/);
    assert.equal(await rig.page.evaluate(() => window.__fake.count('Connect')), 1, 'nothing pressed');
    await rig.close();
  });

  await t.test('a proxy password goes to the keychain, never into the page storage, and shows masked', async () => {
    const page = await rig.open({
      locale: 'en-US',
      answers: { SaveProxy: { value: 'http://127.0.0.1:3128' }, DownloadBundle: { error: 'all sources failed' } },
    });
    await rig.connectWith({ ...MOVE, veyraInstalled: false });
    await page.click('#btn-settings');
    await page.fill('#proxy', 'http://bob:hunter2@127.0.0.1:3128');
    await page.press('#proxy', 'Tab');
    await rig.idle();
    assert.deepEqual((await rig.calls('SaveProxy')).pop()[1], ['http://bob:hunter2@127.0.0.1:3128']);
    const stored = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
    assert.doesNotMatch(stored, /hunter2/);
    assert.equal(await page.evaluate(() => localStorage.getItem('proxy.manual')), 'http://127.0.0.1:3128');
    assert.equal(await page.inputValue('#proxy'), 'http://bob:***@127.0.0.1:3128');
    // The masked field left as it is keeps the password; the download gets it.
    await page.fill('#proxy', 'http://bob:***@127.0.0.1:3128');
    await page.press('#proxy', 'Tab');
    await rig.idle();
    assert.deepEqual((await rig.calls('SaveProxy')).pop()[1], ['http://bob:hunter2@127.0.0.1:3128']);
    await page.click('#btn-close-settings');
    await page.click('.act-run[data-item="veyra"]');
    await rig.idle();
    assert.equal((await rig.calls('DownloadBundle')).pop()[1][1], 'http://bob:hunter2@127.0.0.1:3128');
    assert.doesNotMatch(await rig.logText(), /hunter2/);
    await rig.close();

    // The next start asks the program for the credentials of the stored proxy;
    // a proxy stored in clear by an older version moves into the keychain.
    const again = await rig.open({
      locale: 'en-US',
      storage: { 'proxy.manual': 'http://127.0.0.1:3128' },
      answers: { LoadProxy: { value: 'http://bob:hunter2@127.0.0.1:3128' } },
    });
    assert.deepEqual((await rig.calls('LoadProxy')).pop()[1], ['http://127.0.0.1:3128']);
    await rig.connectWith(MOVE);
    await again.click('#btn-settings');
    assert.equal(await again.inputValue('#proxy'), 'http://bob:***@127.0.0.1:3128');
    await rig.close();
    const old = await rig.open({
      locale: 'en-US',
      storage: { 'proxy.manual': 'http://bob:hunter2@127.0.0.1:3128' },
      answers: { SaveProxy: { value: 'http://127.0.0.1:3128' } },
    });
    await rig.idle();
    assert.deepEqual((await rig.calls('SaveProxy')).pop()[1], ['http://bob:hunter2@127.0.0.1:3128']);
    assert.equal(await old.evaluate(() => localStorage.getItem('proxy.manual')), 'http://127.0.0.1:3128');
    await rig.close();
  });

  await t.test('the install steps move the bar', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith(MOVE);
    await startInstall(page);
    const width = () => page.evaluate(() => document.querySelector('#dl-veyra .bar').style.width);
    assert.equal(await page.isVisible('#dl-veyra'), true);
    for (const [line, pct] of [['  → Stage 1/6: installing systemd service units...', '0%'], ['  → 阶段 4/6: 验证 .qmd hash 命中...', '50%'], ['  → 4/8 rootfs 下层 /etc', '37.5%'], ['  → 6b/8 Android 系统内的两处修补 (幂等)', '62.5%']]) {
      await rig.emit('log', `10:00:00  ${line}`);
      await rig.idle();
      assert.equal(await width(), pct, line);
    }
    await rig.settle('RunVeyra', { value: null });
    await rig.close();
  });

  for (const [locale, label, question] of [
    ['en-US', 'Go back to older Android', 'The chosen bundle v0.9.0 is older than v1.0.0 on the device. Go back to the older version? Do not unplug during the process.'],
    ['zh-CN', '退回旧版 Android', '所选安装包 v0.9.0 比设备上的 v1.0.0 旧，确定退回到旧版本吗？过程中请不要拔线。'],
  ]) {
    await t.test(`an older bundle is offered as going back, and asked for (${locale})`, async () => {
      const page = await rig.open({ locale, answers: { Confirm: { value: false } } });
      await rig.connectWith({ ...MOVE, androidInstalled: true, androidVersion: 'v1.0.0' });
      await page.click('.act-more[data-item="android"]');
      await rig.answer('ChooseBundle', { value: { component: 'android-rmppm', version: 'v0.9.0', bytes: 3e6 } });
      await page.click('.act-choose[data-item="android"]');
      await rig.idle();
      assert.equal(await page.textContent('.act-run[data-item="android"]'), label);
      await page.click('.act-run[data-item="android"]');
      await rig.idle();
      assert.deepEqual((await rig.calls('Confirm')).pop()[1][1], question);
      assert.equal(await rig.page.evaluate(() => window.__fake.count('RunAndroid')), 0);
      await rig.close();
    });
  }
});
