import test from 'node:test';
import assert from 'node:assert/strict';
import { rigFor, MOVE } from './harness.mjs';

test('start-up', async (t) => {
  const rig = await rigFor(t);

  await t.test('language and download source at a fresh start, and stored choices winning', async () => {
    const cases = [
      { locale: 'zh-CN', storage: {}, lang: 'zh', source: 'cn' },
      { locale: 'en-US', storage: {}, lang: 'en', source: 'github' },
      { locale: 'zh-CN', storage: { 'download.source': 'github' }, lang: 'zh', source: 'github' },
      { locale: 'en-US', storage: { 'download.source': 'cn' }, lang: 'en', source: 'cn' },
      { locale: 'en-US', storage: { 'download.source': 'bogus' }, lang: 'en', source: 'cn' },
      { locale: 'en-US', storage: { 'ui.lang': 'zh' }, lang: 'zh', source: 'cn' },
      { locale: 'zh-TW', storage: { 'ui.lang': 'fr' }, lang: 'zh', source: 'cn' },
    ];
    for (const c of cases) {
      const page = await rig.open({ locale: c.locale, storage: c.storage });
      const name = JSON.stringify(c);
      const title = c.lang === 'zh' ? 'Veyra助手' : 'Veyra Assistant';
      assert.equal(await page.getAttribute('html', 'lang'), c.lang === 'zh' ? 'zh-CN' : 'en', name);
      assert.equal(await page.title(), title, name);
      assert.deepEqual(await rig.titles(), [title], name);
      assert.equal(await page.evaluate(() => localStorage.getItem('ui.lang')), c.lang, name);
      assert.deepEqual((await rig.calls('SetLanguage')).map((x) => x[1]), [[c.lang]], name);
      assert.equal(await page.textContent('h1'), title, name);
      // The source shows in the order of the version-file URLs: mirror first for "cn".
      const [[, [urls, proxy]]] = await rig.calls('LatestVersion');
      assert.equal(urls[0].startsWith('https://mirror.test/veyra/'), c.source === 'cn', name);
      assert.equal(proxy, '', name);
      assert.deepEqual(rig.errors, [], name);
      await rig.close();
    }
  });

  await t.test('start-up calls and their log lines; a stored proxy goes to the version check', async () => {
    const page = await rig.open({ storage: { 'proxy.manual': 'http://127.0.0.1:7890' }, answers: { LoadPassword: { value: 'secret' } } });
    const names = (await rig.calls()).map((c) => c[0]);
    for (const n of ['SetLanguage', 'Release', 'LatestVersion', 'LoadPassword', 'LogDir', 'Version']) assert.ok(names.includes(n), n);
    assert.deepEqual((await rig.calls('LoadPassword'))[0][1], ['10.11.99.1']);
    const [[, [urls, proxy]]] = await rig.calls('LatestVersion');
    assert.deepEqual(urls.map((u) => u.split('/').pop()), ['veyra-version.txt', 'veyra-version.txt']);
    assert.equal(proxy, 'http://127.0.0.1:7890');
    const lines = await rig.logLines();
    for (const want of ['已从钥匙串读到保存的密码', '日志目录 /home/u/.config/veyra-assistant/logs', 'Veyra助手 v1.2.1 (2026-11-22 15:14)']) {
      assert.ok(lines.some((l) => /^\d\d:\d\d:\d\d {2}/.test(l) && l.endsWith(want)), want);
    }
    assert.equal(await page.inputValue('#password'), 'secret');
    assert.equal(await page.isDisabled('#btn-forget'), false);
    await rig.close();
  });

  await t.test('failed start-up calls stay silent and leave their defaults', async () => {
    const page = await rig.open({ answers: { Release: { error: 'x' }, LoadPassword: { error: 'no keyring' }, LogDir: { error: 'y' }, Version: { error: 'z' } } });
    assert.equal(await rig.logText(), '');
    assert.equal(await page.inputValue('#password'), '');
    assert.equal(await rig.page.evaluate(() => window.__fake.count('LatestVersion')), 0);
    assert.deepEqual(rig.errors, []);
    await rig.close();
  });

  await t.test('a newest version arriving after log lines keeps the lines and reaches the card', async () => {
    const page = await rig.open({ locale: 'en-US', answers: { LatestVersion: { pending: true } } });
    await rig.connectWith({ ...MOVE, veyraVersion: 'v1.2.1' });
    assert.match(await page.textContent('#item-veyra .item-status'), /up to date/);
    await rig.emit('log', '12:00:00  backend line');
    const before = await rig.logText();
    await rig.settle('LatestVersion', { value: 'v1.3.0' });
    assert.equal(await rig.logText(), before);
    assert.match(await page.textContent('#item-veyra .item-status'), /v1\.2\.1\s*→ v1\.3\.0/);
    await rig.close();
  });

  await t.test('switching language redraws every text and title and keeps the log lines', async () => {
    const page = await rig.open({ locale: 'zh-CN' });
    await rig.emit('log', '10:00:00  后端的一行');
    const before = await rig.logText();
    const zhText = await page.textContent('#app');
    await page.click('#lnk-lang');
    assert.equal(await page.title(), 'Veyra Assistant');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.deepEqual((await rig.titles()).slice(-1), ['Veyra Assistant']);
    assert.deepEqual((await rig.calls('SetLanguage')).map((c) => c[1][0]), ['zh', 'en']);
    assert.equal(await page.evaluate(() => localStorage.getItem('ui.lang')), 'en');
    assert.equal(await rig.logText(), before);
    const enText = (await page.textContent('#app')).replace(before, '').replace('中文', '');
    assert.doesNotMatch(enText, /[\u4e00-\u9fff]/u, 'no Chinese left outside the log and the language link');
    assert.match(zhText, /连接设备/);
    assert.equal(await page.textContent('#lnk-lang'), '中文');
    // Connected: the settings radios switch back.
    await rig.connectWith(MOVE);
    await page.click('#btn-settings');
    await page.check('input[name="lang"][value="zh"]');
    assert.equal(await page.title(), 'Veyra助手');
    assert.match(await page.textContent('#h-settings'), /设置/);
    assert.equal(await rig.logText(), before);
    await rig.close();
  });

  await t.test('the connect card is drawn before the program is reachable; presses that early do nothing', async () => {
    const page = await rig.open({ locale: 'en-US', holdBridge: true, answers: { LoadPassword: { value: 'kept' } } });
    assert.equal(await page.textContent('#h-connect'), 'Connect your tablet');
    assert.equal(await page.evaluate(() => document.title), 'Veyra Assistant');
    await page.fill('#password', 'pw');
    await page.click('#btn-connect');
    await page.press('#password', 'Enter');
    await page.click('#btn-logdir');
    await rig.idle();
    assert.deepEqual(await rig.calls(), []);
    assert.deepEqual(rig.errors, []);
    await page.evaluate(() => window.__fake.release());
    await page.waitForFunction(() => window.__fake.count('Version') === 1);
    await rig.idle();
    assert.equal(await page.inputValue('#password'), 'kept');
    await rig.connectWith(MOVE);
    assert.equal((await rig.calls('Connect')).length, 1);
    await rig.close();
  });
});
