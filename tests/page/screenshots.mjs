// Draws the page against the fake program in a few states and saves PNGs, to look
// at the design by eye: node tests/page/screenshots.mjs [out-dir]
import { startServer, launchBrowser, PageRig, MOVE } from './harness.mjs';

const out = process.argv[2] || '/tmp/page-shots';
await import('node:fs').then((fs) => fs.mkdirSync(out, { recursive: true }));
const server = await startServer();
const browser = await launchBrowser();
const rig = new PageRig(browser, server);
const withBundle = { path: 'C:/x/veyra-bundle.zip', component: 'veyra', version: 'v1.3.0', created: '', notes: '', files: 40, bytes: 135200000 };
try {
  for (const [lang, locale] of [['zh', 'zh-CN'], ['en', 'en-US']]) {
    for (const [tag, viewport] of [['wide', { width: 1040, height: 800 }], ['narrow', { width: 420, height: 900 }]]) {
      const page = await rig.open({ locale, viewport, answers: { LatestVersion: { value: 'v1.3.0' }, LoadPassword: { value: 'secret' } } });
      await page.evaluate(() => document.querySelectorAll('details').forEach((d) => { d.open = true; }));
      await page.screenshot({ path: `${out}/${lang}-${tag}-connect.png`, fullPage: true });
      await rig.connectWith({ ...MOVE, androidInstalled: true, androidVersion: 'v1.2.0', langpackLatest: 'v2.1', langpackVersion: 'v2.0' });
      await page.click('.act-more[data-item="veyra"]');
      await rig.answer('ChooseBundle', { value: withBundle });
      await page.click('.act-choose[data-item="veyra"]');
      await rig.idle();
      await rig.answer('PlanVeyra', { value: { files: [{ device: '/home/root/tovikan/bin/ime-server', source: 'dist/ime-server', mode: 493, size: 2048000 }], totalBytes: 2048000, needXovi: true, deployRime: false, qmlInject: true, librarian: false, warnings: ['Firmware <3.22> not tested'] } });
      await page.click('.act-plan[data-item="veyra"]');
      await rig.idle();
      await page.screenshot({ path: `${out}/${lang}-${tag}-status.png`, fullPage: true });
      await rig.answer('DownloadBundle', { pending: true });
      await page.click('.act-run[data-item="android"]');
      await rig.emit('progress', { done: 300_000_000, total: 1_000_000_000, rate: 8_000_000, secondsLeft: 88, what: 'download' });
      await page.screenshot({ path: `${out}/${lang}-${tag}-busy.png`, fullPage: true });
      await rig.settle('DownloadBundle', { error: 'context canceled' });
      await page.click('#btn-settings');
      await page.screenshot({ path: `${out}/${lang}-${tag}-settings.png` });
      await rig.close();
    }
  }
  console.log(`saved to ${out}; page errors: ${rig.errors.length ? rig.errors.join('; ') : 'none'}`);
} finally {
  await browser.close();
  await server.close();
}
