// Screenshots of the real program for the README: the connect card and the status
// card of a simulated Paper Pro Move, in Chinese and in English.
// Usage (root): node tests/e2e/screenshots.mjs [outdir]   (default docs/)
import { writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { startProgram, repo } from './lib/program.mjs';
import { startTablet } from './lib/sim.mjs';

const out = process.argv[2] || path.join(repo, 'docs');
mkdirSync(out, { recursive: true });
const tablet = startTablet('rmppm', 'shots', ['--usb']);
const prog = await startProgram({ netns: tablet.client_netns });
const { cdp } = prog;
const settle = () => new Promise((r) => setTimeout(r, 800));
const shot = async (name) => {
  await settle();
  writeFileSync(path.join(out, name), await cdp.screenshot());
  console.log(`wrote ${path.join(out, name)}`);
};
const setLang = async (lang) => {
  const now = await cdp.eval('document.documentElement.lang');
  if (!now.startsWith(lang)) {
    // The connect card has a language link; once connected, the settings panel does it.
    await cdp.eval(`(() => {
      const link = document.querySelector('#lnk-lang');
      if (link) { link.click(); return true; }
      document.querySelector('#btn-settings').click();
      const radio = document.querySelector('#scrim input[type=radio][value=${lang}]');
      radio.checked = true;
      radio.dispatchEvent(new Event('change', { bubbles: true }));
      document.querySelector('#btn-close-settings')?.click();
      return true;
    })()`);
  }
  await cdp.waitFor(`document.documentElement.lang.startsWith('${lang}')`);
};
try {
  await cdp.waitFor(`!!document.querySelector('#btn-connect')`);
  await setLang('zh');
  await shot('connect-zh.png');
  await setLang('en');
  await shot('connect-en.png');
  await cdp.eval(`(() => {
    for (const [sel, v] of [['#host', ${JSON.stringify(tablet.addr)}], ['#password', ${JSON.stringify(tablet.password)}]]) {
      const el = document.querySelector(sel);
      el.value = v;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }
    document.querySelector('#btn-connect').click();
    return true;
  })()`);
  await cdp.waitFor(`!!document.querySelector('#btn-disconnect')`, 60000, 'the status card');
  await shot('status-en.png');
  await setLang('zh');
  await shot('status-zh.png');
} finally {
  try {
    await prog.stop();
  } finally {
    tablet.stop();
  }
}
