// The README's pictures of the item cards, a plan preview and a task in progress,
// drawn by the page against the fake program (the real program's connect and
// status pictures come from tests/e2e/screenshots.mjs).
// Usage: node tests/page/docshots.mjs [out-dir]   (default docs/)
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser, PageRig, MOVE } from './harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const out = process.argv[2] || path.join(root, 'docs');
const server = await startServer();
const browser = await launchBrowser();
const rig = new PageRig(browser, server);
// A Move whose firmware was updated after Veyra went on, with Android v1.2.0.
const record = {
  ...MOVE, fwVersion: '20261001000000', imgVersion: '3.23.0.12', androidInstalled: true, androidVersion: 'v1.2.0',
  langpackLatest: 'v2.1', langpackVersion: 'v2.0',
};
const androidBundle = { path: 'C:/x/android-rmppm-bundle.zip', component: 'android-rmppm', version: 'v1.3.0', created: '', notes: '', files: 14, bytes: 612400000 };
const androidPlan = {
  blockers: [], warnings: [], slot: '/dev/mmcblk0p3', totalBytes: 612400000, hasSystemPkg: true, systemPresent: true,
  files: ['boot/Image-android', 'boot/android.dtb', 'lib/modules/6.1.55-android', 'usr/bin/android-host', 'sbin/init-wrapper', 'home/android/system.img'],
};
const shot = async (page, name) => {
  await rig.idle();
  await page.evaluate(() => document.activeElement?.blur());
  await page.mouse.move(1, 1);
  await page.screenshot({ path: path.join(out, name), fullPage: true });
  console.log(`wrote ${path.join(out, name)}`);
};
try {
  for (const [lang, locale] of [['zh', 'zh-CN'], ['en', 'en-US']]) {
    const page = await rig.open({ locale, viewport: { width: 1040, height: 800 }, answers: { LatestVersion: { value: 'v1.3.0' } } });
    await rig.connectWith(record);
    // The last task's outcome on the Veyra card.
    await page.click('.act-more[data-item="veyra"]');
    await rig.answer('RepairPanel', { pending: true });
    await page.click('#btn-repair');
    await rig.emit('log', `22:41:07  ${lang === 'zh' ? '✓ 恢复侧栏入口 完成' : '✓ Restore side panel done'}`);
    await rig.answer('Probe', { value: record });
    await rig.settle('RepairPanel', { value: null });
    await page.click('.act-more[data-item="veyra"]');
    await shot(page, `items-${lang}.png`);

    await page.click('.act-more[data-item="android"]');
    await rig.answer('ChooseBundle', { value: androidBundle });
    await page.click('#more-android .act-choose');
    await rig.answer('PlanAndroid', { value: androidPlan });
    await page.click('.act-plan[data-item="android"]');
    await rig.idle();
    await page.evaluate(() => { document.querySelector('#plan-android details').open = true; });
    await shot(page, `plan-${lang}.png`);

    await page.click('.act-more[data-item="android"]');
    await rig.answer('Confirm', { value: true });
    await rig.answer('PlanAndroid', { value: androidPlan });
    await rig.answer('RunAndroid', { pending: true });
    await page.click('.act-run[data-item="android"]');
    await rig.idle();
    for (const l of lang === 'zh'
      ? ['===== 安装单槽 Android 开始 =====', '上传 Android 文件到 /home/root/.tovik-android-stage (612 MB)...']
      : ['===== Install single-slot Android started =====', 'Uploading Android files to /home/root/.tovik-android-stage (612 MB)...']) await rig.emit('log', `22:43:12  ${l}`);
    await rig.emit('progress', { done: 231_000_000, total: 612_000_000, rate: 9_400_000, secondsLeft: 41, what: 'transfer' });
    await page.waitForTimeout(300);
    await shot(page, `busy-${lang}.png`);
    await rig.close();
  }
} finally {
  await browser.close();
  await server.close();
}
