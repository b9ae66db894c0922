import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { TEXTS, MORE_TEXTS } from '../../frontend/texts.js';
import {
  compareVersions, esc, fill, formatMB, thousands, kilobytes, nameWithVerb, bundleUrls, versionFileUrls, maskProxy, itemView, mainButton, fwId, firmwareChanged,
} from '../../frontend/logic.js';

const KEYS = `title settings connect_h2 ssh_pw pw_ph connect pw_note pw_tip remember remember_ssh remember_tip cant_connect host forget_pw wont_boot rescue_note rescue firmware unknown arch slot errcnt no_slot free sys_part connected in_android rm_running rm_not_running direct_tip reprobe disconnect export_diag export_tip veyra update reinstall install installed up_to_date can_update not_installed langpack_update approx_veyra approx_android dl_update dl_install veyra_desc android_desc bundle uninstall from_local replace_sys replace_tip details safety_veyra safety_android choose_bundle preview_plan maintain repair_btn repair_tip switch_sys boot_android back_stock need_android install_apk boot_diag reset_data reset_tip remove_data remove_tip log cancel open_logdir dl_source dl_source_tip src_cn src_gh proxy proxy_tip proxy_ph language done f_need_xovi f_have_xovi f_rime f_go_ime f_qml f_qmd f_librarian f_no_librarian writes writes_slot file_list has_sys_keep has_sys_extract no_sys android_tip proxy_detected confirm what_veyra what_android confirm_update confirm_install read_pw forgot need_pw rescue_no_pw rescue_confirm wrong_bundle uninstall_veyra_confirm uninstall_android_data uninstall_android_keep boot_android_confirm diag_head diag_tail reset_confirm read_saved_pw logdir version`.split(' ');

test('both text tables hold the same 121 keys in order, none empty, markup only where intended', () => {
  assert.equal(KEYS.length, 121);
  for (const lang of ['zh', 'en']) {
    assert.deepEqual(Object.keys(TEXTS[lang]), KEYS, lang);
    for (const k of KEYS) {
      assert.ok(TEXTS[lang][k].trim() !== '', `${lang}.${k} is empty`);
      const markup = /[<>]/.test(TEXTS[lang][k]);
      assert.equal(markup, k === 'writes' || k === 'writes_slot', `${lang}.${k} markup`);
    }
  }
  // Texts whose placeholders the flows rely on.
  for (const [k, n] of [['not_installed', 1], ['writes', 2], ['writes_slot', 3], ['wrong_bundle', 2], ['read_pw', 1], ['logdir', 1], ['version', 1], ['langpack_update', 1], ['proxy_detected', 1], ['confirm_update', 1]]) {
    for (const lang of ['zh', 'en']) {
      for (let i = 0; i < n; i++) assert.ok(TEXTS[lang][k].includes(`{${i}}`), `${lang}.${k} lacks {${i}}`);
    }
  }
  assert.equal(TEXTS.en.connected, 'Connected, ');
  assert.equal(fill(TEXTS.en.wrong_bundle, ['veyra', 'Android']), 'That is a "veyra" bundle, not Android');
  assert.equal(fill(TEXTS.zh.writes, [3, '1.0 MB']), '写入 <span class="qty">3</span> 个文件，共 1.0 MB');
});

test('version order: numeric runs, releases after their pre-releases', () => {
  const cases = [
    ['v1.3.0', 'v1.3.0-rc.2', 1],
    ['v1.3.0-rc.10', 'v1.3.0-rc.2', 1],
    ['v1.10.0', 'v1.9.9', 1],
    ['v1.2', '1.2.0', 0],
    ['v1.2.1', 'v1.2.1', 0],
    ['v1.2.1', 'v1.3.0', -1],
    ['v1.3.0-beta', 'v1.3.0-rc', 0],
    ['', 'v0.0.0', 0],
    ['v99999999999999999999.1', 'v99999999999999999999.2', -1],
  ];
  for (const [a, b, want] of cases) {
    assert.equal(compareVersions(a, b), want, `${a} vs ${b}`);
    assert.equal(compareVersions(b, a), 0 - want || 0, `${b} vs ${a}`);
  }
});

test('formats, escaping and the name-with-verb rule', () => {
  assert.equal(formatMB(undefined), '');
  // The program's log reads the same table (core::sizeText): one rule for every size shown.
  const { cases } = JSON.parse(readFileSync(new URL('../common/size_cases.json', import.meta.url), 'utf8'));
  assert.ok(cases.length > 10);
  for (const [b, want] of cases) assert.equal(formatMB(b), want, String(b));
  assert.equal(thousands(1234), '1,234');
  assert.equal(thousands(1234567), '1,234,567');
  assert.equal(thousands(999), '999');
  assert.equal(thousands(null), '');
  // A plan's file sizes in the kilobytes of its total (1,000 bytes).
  for (const [b, want] of [[1536, '2 KB'], [1499, '1 KB'], [44000, '44 KB'], [300, '1 KB'], [0, '0 KB'], ['x', '']]) assert.equal(kilobytes(b), want, String(b));
  assert.equal(esc('<a href="x">&</a>'), '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;');
  assert.equal(esc("<p title='x' onclick=alert(1)>"), '&lt;p title=&#39;x&#39; onclick=alert(1)&gt;');
  assert.equal(esc(null), '');
  assert.equal(nameWithVerb('zh', '更新', 'Veyra'), '更新 Veyra');
  assert.equal(nameWithVerb('zh', '安装', '安卓'), '安装安卓');
  assert.equal(nameWithVerb('en', 'Install', '安卓'), 'Install 安卓');
  assert.equal(fill('{0}-{1}-{0}', ['a', '<b>']), 'a-<b>-a');
});

test('download URL lists follow the source and the release record', () => {
  const rel = { tag: 'v1.2.1', cnBase: 'https://m.test/veyra/', androidTag: 'v1.0.0' };
  const cn = bundleUrls('veyra', rel, 'cn');
  assert.equal(cn.length, 2);
  assert.equal(cn[0], 'https://m.test/veyra/latest/veyra-bundle.zip');
  assert.match(cn[1], /\/releases\/latest\/download\/veyra-bundle\.zip$/);
  assert.deepEqual(bundleUrls('veyra', rel, 'github'), [cn[1], cn[0]]);
  const an = bundleUrls('android', rel, 'github');
  assert.equal(an.length, 3);
  assert.match(an[0], /\/releases\/download\/v1\.0\.0\/android-rmppm-bundle\.zip$/);
  assert.equal(an[1], 'https://m.test/veyra/v1.0.0/android-rmppm-bundle.zip');
  assert.match(an[2], /\/veyra\/android-rmppm-bundle\.zip$/);
  assert.equal(bundleUrls('android', { cnBase: '', androidTag: '' }, 'cn').length, 2);
  assert.match(bundleUrls('android', { cnBase: '', androidTag: '' }, 'cn')[0], /latest\/download\/android/);
  assert.deepEqual(versionFileUrls(rel, 'cn').map((u) => u.slice(-17)), ['veyra-version.txt', 'veyra-version.txt']);
});

test('a proxy password never reaches the log', () => {
  assert.equal(maskProxy('http://bob:hunter2@10.0.0.1:8080'), 'http://bob:***@10.0.0.1:8080');
  assert.equal(maskProxy('socks5://u:p@h:1080'), 'socks5://u:***@h:1080');
  assert.equal(maskProxy('bob:hunter2@proxy:3128'), 'bob:***@proxy:3128');
  assert.equal(maskProxy('http://127.0.0.1:7890'), 'http://127.0.0.1:7890');
});

test('main button of an installed item without newest version offers a reinstall', () => {
  const v = itemView('veyra', { veyraInstalled: true, veyraVersion: 'v1.0.0' }, { tag: '' }, { veyra: null });
  assert.deepEqual([v.upToDate, v.updatable], [false, false]);
  assert.deepEqual(mainButton(v), { primary: false, label: 'reinstall', withName: true });
});

test('texts of the page\'s own: the same keys and placeholders in both languages', () => {
  assert.deepEqual(Object.keys(MORE_TEXTS.zh), Object.keys(MORE_TEXTS.en));
  for (const k of Object.keys(MORE_TEXTS.zh)) {
    assert.equal(TEXTS.zh[k], undefined, `${k} shadows a table key`);
    const marks = (v) => (v.match(/\{\d\}/g) || []).sort().join();
    assert.equal(marks(MORE_TEXTS.zh[k]), marks(MORE_TEXTS.en[k]), k);
  }
});

test('Chinese texts use full-width punctuation', () => {
  const bad = [];
  for (const table of [TEXTS.zh, MORE_TEXTS.zh]) {
    for (const [k, v] of Object.entries(table)) {
      // Addresses and markup keep their ASCII characters.
      const prose = v.replace(/https?:\/\/\S+/g, '').replace(/<[^>]*>/g, '');
      if (/[,:;?!()]/.test(prose)) bad.push(`${k}: ${v}`);
    }
  }
  assert.deepEqual(bad, []);
});

test('firmware identity and the firmware-changed hint', () => {
  assert.equal(fwId({ fwVersion: 'A', imgVersion: 'B' }), 'A-B');
  assert.equal(fwId({ fwVersion: 'A', imgVersion: '' }), 'A');
  assert.equal(fwId({ fwVersion: '', imgVersion: 'B' }), '');
  assert.equal(fwId(null), '');
  const rec = { veyraInstalled: true, fwVersion: 'A', imgVersion: 'B' };
  assert.deepEqual(firmwareChanged({ ...rec, tovikFW: 'A-C' }), { was: 'A-C', now: 'A-B' });
  assert.equal(firmwareChanged({ ...rec, tovikFW: 'A-B' }), null);
  assert.equal(firmwareChanged({ ...rec, tovikFW: '' }), null);
  assert.equal(firmwareChanged({ ...rec, tovikFW: 'A-C', veyraInstalled: false }), null);
  assert.equal(firmwareChanged({ ...rec, tovikFW: 'A-C', fwVersion: '' }), null);
});

// One spacing rule for Chinese beside Latin text: a blank between a Chinese
// character and a Latin letter or a digit, none beside
// full-width punctuation. The product's name "Veyra助手" is the one exception.
test('Chinese texts keep one blank between Chinese and Latin words', () => {
  const han = '\\u4e00-\\u9fff';
  const tight = new RegExp(`[${han}][A-Za-z0-9]|[A-Za-z0-9][${han}]`, 'g');
  const wide = new RegExp(`[${han}，。：；、（）「」] [${han}]|[，。：；、（）「」] | [，。：；、（）「」]`, 'g');
  const bad = [];
  for (const [k, v] of Object.entries({ ...TEXTS.zh, ...MORE_TEXTS.zh })) {
    const text = v.replace(/<[^>]*>/g, '').replace(/Veyra助手/g, '');
    for (const m of text.match(tight) || []) bad.push(`${k}: "${m}" without a blank`);
    for (const m of text.match(wide) || []) bad.push(`${k}: "${m}" with a blank`);
  }
  assert.deepEqual(bad, []);
});
