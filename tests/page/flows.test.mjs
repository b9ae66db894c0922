import test from 'node:test';
import assert from 'node:assert/strict';
import { rigFor, MOVE } from './harness.mjs';

const lastLine = async (rig) => (await rig.logLines()).pop() ?? '';
const newCalls = async (rig, from) => (await rig.calls()).slice(from);

test('connect card', async (t) => {
  const rig = await rigFor(t);

  await t.test('empty password logs need_pw and calls nothing; a failure shows ✗ and the error on the card', async () => {
    const page = await rig.open({ locale: 'en-US' });
    const before = (await rig.calls()).length;
    await page.click('#btn-connect');
    await rig.idle();
    assert.match(await lastLine(rig), /^\d\d:\d\d:\d\d {2}Enter the SSH password first$/);
    assert.deepEqual(await newCalls(rig, before), []);
    await rig.answer('Connect', { error: 'wrong password / 密码错误' });
    await page.fill('#password', 'nope');
    await page.press('#password', 'Enter');
    await rig.idle();
    // The program logs a failed Connect itself; the page says it under the button.
    assert.equal(await page.textContent('#connect-error'), '✗ wrong password / 密码错误');
    assert.deepEqual((await rig.calls('Connect'))[0][1], ['10.11.99.1', 'nope', true]);
    assert.equal(await page.locator('#btn-connect').count(), 1);
    // Another address, remember unticked.
    await page.click('summary >> nth=0');
    await page.fill('#host', ' 192.168.7.2 ');
    await page.uncheck('#chk-remember');
    await page.click('#btn-connect');
    await rig.idle();
    assert.deepEqual((await rig.calls('Connect'))[1][1], ['192.168.7.2', 'nope', false]);
    await rig.close();
  });

  await t.test('the address field shows 10.11.99.1 after every redraw', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await page.click('summary >> nth=0');
    await page.fill('#host', '10.0.0.9');
    await page.click('#lnk-lang');
    assert.equal(await page.inputValue('#host'), '10.11.99.1');
    await page.fill('#host', '10.0.0.9');
    await rig.connectWith(MOVE);
    await page.click('#btn-disconnect');
    await page.waitForSelector('#host', { state: 'attached' });
    assert.equal(await page.inputValue('#host'), '10.11.99.1');
    await rig.close();
  });

  await t.test('leaving the address field loads its password; forget clears it', async () => {
    const page = await rig.open({ locale: 'en-US', answers: { LoadPassword: { value: '' } } });
    assert.equal(await page.isDisabled('#btn-forget'), true);
    await rig.answer('LoadPassword', { value: 'stored-pw' });
    await page.click('summary >> nth=0');
    await page.fill('#host', ' 10.11.99.7 ');
    await page.press('#host', 'Tab');
    await rig.idle();
    assert.deepEqual((await rig.calls('LoadPassword')).pop()[1], ['10.11.99.7']);
    assert.equal(await page.inputValue('#password'), 'stored-pw');
    assert.match(await lastLine(rig), /Loaded the password for 10\.11\.99\.7 from the keychain$/);
    await page.fill('#host', '10.11.99.7');
    await page.click('#btn-forget');
    await rig.idle();
    assert.deepEqual((await rig.calls('ForgetPassword')).pop()[1], ['10.11.99.7']);
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await page.isDisabled('#btn-forget'), true);
    await rig.close();
  });
});

test('status card, details, bundle choice, journal and settings', async (t) => {
  const rig = await rigFor(t);

  await t.test('re-detect, disconnect keeping bundles, details toggle', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith({ ...MOVE, veyraInstalled: false });
    await rig.answer('Probe', { error: 'device gone' });
    await page.click('#btn-probe');
    await rig.idle();
    assert.equal(await page.textContent('#outcome-status'), '✗ device gone');
    assert.equal(await page.textContent('#h-model'), MOVE.model);
    await rig.answer('Probe', { value: { ...MOVE, model: 'Fresh', veyraInstalled: false } });
    await page.click('#btn-probe');
    await page.waitForSelector('#h-model:text("Fresh")');

    const more = '.act-more[data-item="veyra"]';
    assert.equal(await page.getAttribute(more, 'aria-expanded'), 'false');
    await page.click(more);
    assert.equal(await page.getAttribute(more, 'aria-expanded'), 'true');
    assert.equal(await page.locator('#plan-veyra').count(), 1);
    await rig.answer('ChooseBundle', { value: { path: 'p', component: 'veyra', version: 'v1.3.0', created: '', notes: '', files: 2, bytes: 5e6 } });
    await page.click('#more-veyra .act-choose');
    await rig.idle();
    await rig.answer('PlanVeyra', { value: { files: [], totalBytes: 0 } });
    await page.click('.act-plan[data-item="veyra"]');
    await page.waitForSelector('#plan-veyra .plan-sum');
    await page.click(more);
    assert.equal(await page.locator('#more-veyra').count(), 0);
    await page.click(more);
    assert.equal(await page.locator('#plan-veyra .plan-sum').count(), 0, 'a redraw removes the plan');

    await page.click('#btn-disconnect');
    await page.waitForSelector('#btn-connect');
    assert.equal(await page.evaluate(() => window.__fake.count('Disconnect')), 1);
    await rig.connectWith({ ...MOVE, veyraInstalled: false });
    assert.match(await page.textContent('#item-veyra .st-sub'), /bundle v1\.3\.0/);
    assert.equal(await page.locator('#more-veyra').count(), 1, 'details stay open');
    await rig.close();
  });

  await t.test('bundle choice: cancelled, wrong component, fitting, failing', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith({ ...MOVE, veyraInstalled: false });
    const choose = async (outcome) => {
      await rig.answer('ChooseBundle', outcome);
      await page.click('.act-choose[data-item="veyra"]');
      await rig.idle();
    };
    const lines = async () => (await rig.logLines()).length;
    const n0 = await lines();
    await choose({ value: null });
    assert.equal(await lines(), n0);
    await choose({ value: { component: 'veyra', version: 'v1.3.0', bytes: 1e6 } });
    assert.equal(await page.textContent('#item-veyra .st-sub'), 'bundle v1.3.0\u30001.0 MB');
    const label = await page.textContent('.act-run[data-item="veyra"]');
    await choose({ value: { component: 'android-rmppm', version: 'v9', bytes: 1 } });
    assert.match(await lastLine(rig), /That is a "android-rmppm" bundle, not Veyra$/);
    assert.equal(await page.textContent('#outcome-veyra'), '✗ That is a "android-rmppm" bundle, not Veyra');
    assert.equal(await page.textContent('#item-veyra .st-sub'), 'bundle v1.3.0\u30001.0 MB');
    assert.equal(await page.textContent('.act-run[data-item="veyra"]'), label);
    // The program logs why it refused the file; the card says it where it was chosen.
    await choose({ error: 'manifest digest mismatch' });
    assert.equal(await page.textContent('#outcome-veyra'), '✗ manifest digest mismatch');
    assert.equal(await page.textContent('#item-veyra .st-sub'), 'bundle v1.3.0\u30001.0 MB');
    // Android card, in Chinese: the display name is the fixed word.
    await page.click('#btn-settings');
    await page.check('input[name="lang"][value="zh"]');
    await page.keyboard.press('Escape');
    await rig.answer('ChooseBundle', { value: { component: 'veyra', version: 'v1', bytes: 1 } });
    await page.click('.act-choose[data-item="android"]');
    await rig.idle();
    assert.match(await lastLine(rig), /选的是「veyra」的安装包，不是 Android 的$/);
    await rig.close();
  });

  await t.test('journal: cancel only cancels, a failing log folder is logged', async () => {
    const page = await rig.open({ locale: 'en-US', answers: { OpenLogDir: { error: 'cannot open the log directory; go to /x manually' } } });
    await page.click('#btn-logdir');
    await rig.idle();
    assert.match(await lastLine(rig), /✗ cannot open the log directory; go to \/x manually$/);
    await rig.connectWith(MOVE);
    await rig.answer('ExportDiagnostics', { pending: true });
    await page.click('#btn-export-diag');
    await rig.idle();
    const before = (await rig.calls()).length;
    await page.click('#btn-cancel');
    await rig.idle();
    assert.deepEqual((await newCalls(rig, before)).map((c) => c[0]), ['Cancel']);
    await rig.settle('ExportDiagnostics', { value: 'C:/logs/diagnose-1.txt' });
    assert.equal(await page.locator('#btn-cancel').count(), 0);
    await rig.close();
  });

  await t.test('settings panel: open, close by Done, Escape and scrim; source, proxy, remember, forget', async () => {
    const page = await rig.open({ locale: 'en-US', answers: { DownloadBundle: { error: 'all sources failed' }, DetectProxy: { value: 'http://bob:hunter2@10.1.1.1:3128' } } });
    await rig.connectWith(MOVE);
    await page.click('#btn-settings');
    assert.equal(await page.getAttribute('#scrim .panel', 'role'), 'dialog');
    assert.equal(await page.evaluate(() => document.querySelector('#scrim').contains(document.activeElement)), true);
    assert.equal(await page.textContent('.panel-foot .ver'), 'v1.2.1 (2026-11-22 15:14)');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#scrim').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'btn-settings');
    await page.click('#btn-settings');
    await page.click('#scrim .panel h2');
    assert.equal(await page.locator('#scrim').count(), 1, 'a click inside the panel keeps it');
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('#scrim').count(), 0);
    await page.click('#btn-settings');

    assert.equal(await page.isChecked('input[name="src"][value="github"]'), true);
    await page.check('input[name="src"][value="cn"]');
    assert.equal(await page.evaluate(() => localStorage.getItem('download.source')), 'cn');
    await page.uncheck('#chk-remember2');
    await page.click('#btn-forget2');
    await rig.idle();
    assert.deepEqual((await rig.calls('ForgetPassword')).pop()[1], ['10.11.99.1']);
    assert.equal(await page.locator('#scrim').count(), 1, 'forget does not redraw');
    await page.click('#btn-close-settings');

    // Without a typed proxy a failed download looks for the system's and masks its password.
    await page.click('.act-run[data-item="veyra"]');
    await rig.idle();
    const tail = (await rig.logLines()).slice(-2);
    assert.match(tail[0], /System proxy http:\/\/bob:\*\*\*@10\.1\.1\.1:3128 detected/);
    assert.doesNotMatch(await rig.logText(), /hunter2/);
    assert.match(tail[1], /✗ all sources failed$/);
    assert.match((await rig.calls('DownloadBundle'))[0][1][0][0], /^https:\/\/mirror\.test\//, 'cn source first');

    await page.click('#btn-settings');
    await page.fill('#proxy', '  socks5://127.0.0.1:1080 ');
    await page.press('#proxy', 'Tab');
    // The store follows the program's keychain answer, one bridge round trip later.
    await page.waitForFunction(() => localStorage.getItem('proxy.manual') === 'socks5://127.0.0.1:1080');
    await page.click('#btn-close-settings');
    await page.click('.act-run[data-item="veyra"]');
    await rig.idle();
    assert.equal((await rig.calls('DownloadBundle'))[1][1][1], 'socks5://127.0.0.1:1080');
    assert.equal(await page.evaluate(() => window.__fake.count('DetectProxy')), 1, 'no detection with a typed proxy');

    // Remember follows the settings tick on the next connect.
    await page.click('#btn-disconnect');
    await rig.connectWith(MOVE);
    assert.equal((await rig.calls('Connect')).pop()[1][2], false);
    await rig.close();
  });
});

test('keyboard, screen readers and script errors', async (t) => {
  const rig = await rigFor(t);

  await t.test('every control is reachable by Tab and every field has a label', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith({ ...MOVE, androidInstalled: true });
    await page.click('.act-more[data-item="veyra"]');
    await page.click('.act-more[data-item="android"]');
    await page.click('#btn-settings');
    await page.keyboard.press('Escape');
    const wanted = await page.evaluate(() => Array.from(document.querySelectorAll('#app button:not(:disabled), #app input:not(:disabled), #app .tip')).length);
    const seen = new Set();
    await page.evaluate(() => document.activeElement.blur());
    for (let i = 0; i < wanted + 5; i++) {
      await page.keyboard.press('Tab');
      seen.add(await page.evaluate(() => {
        const a = document.activeElement;
        return a ? Array.from(document.querySelectorAll('#app *')).indexOf(a) : -1;
      }));
    }
    const reached = await page.evaluate((idx) => {
      const all = Array.from(document.querySelectorAll('#app *'));
      return Array.from(document.querySelectorAll('#app button:not(:disabled), #app input:not(:disabled), #app .tip')).filter((e) => !idx.includes(all.indexOf(e))).map((e) => e.outerHTML.slice(0, 60));
    }, [...seen]);
    assert.deepEqual(reached, [], 'controls never reached by Tab');
    // Labels, descriptions and the polite log.
    const unlabelled = await page.evaluate(() => Array.from(document.querySelectorAll('input')).filter((i) => i.labels.length === 0).map((i) => i.outerHTML));
    assert.deepEqual(unlabelled, []);
    assert.equal(await page.textContent('#d-btn-repair'), 'When the sidebar entry or Chinese UI vanishes: clears the safety fuse and restarts xochitl once');
    assert.equal(await page.getAttribute('#btn-repair', 'aria-describedby'), 'd-btn-repair');
    assert.equal(await page.locator('.live .tip .tip-text').textContent(), 'Direct USB connection, no server involved, your notes are never read.');
    assert.equal(await page.getAttribute('#log', 'aria-live'), 'polite');
    await page.click('#btn-settings');
    for (let i = 0; i < 15; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.querySelector('#scrim').contains(document.activeElement)), true, 'Tab stays in the panel');
    await rig.close();
  });

  await t.test('a script error reaches the log pane and the page keeps working', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await page.evaluate(() => { setTimeout(() => { throw new Error('boom in a handler'); }); Promise.reject(new Error('lost promise')); });
    await rig.idle();
    const text = await rig.logText();
    assert.match(text, /✗ (Uncaught Error: )?boom in a handler/);
    assert.match(text, /✗ lost promise/);
    await page.click('#btn-connect');
    await rig.idle();
    assert.match(await lastLine(rig), /Enter the SSH password first$/);
    await rig.close();
  });
});
