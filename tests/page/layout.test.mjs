// Layout faults seen at the window sizes users run: 1040×800 and 760×600.
import test from 'node:test';
import assert from 'node:assert/strict';
import { rigFor, MOVE } from './harness.mjs';

const SIZES = [{ width: 1040, height: 800 }, { width: 760, height: 600 }];
const ANDROID = { ...MOVE, androidInstalled: true, androidVersion: 'v1.2.0', veyraVersion: 'v1.2.1' };

test('layout', async (t) => {
  const rig = await rigFor(t);

  await t.test('every tip bubble stays inside the window and adds no sideways scrolling', async () => {
    for (const viewport of SIZES) {
      for (const locale of ['zh-CN', 'en-US']) {
        const page = await rig.open({ locale, viewport });
        const check = async (where) => {
          const n = await page.locator('.tip').count();
          assert.ok(n > 0, where);
          for (let i = 0; i < n; i++) {
            await page.locator('.tip').nth(i).focus();
            const m = await page.evaluate((i) => {
              const tip = document.querySelectorAll('.tip')[i];
              const r = tip.querySelector('.tip-text').getBoundingClientRect();
              const de = document.documentElement;
              return { left: r.left, right: r.right, width: de.clientWidth, scroll: de.scrollWidth };
            }, i);
            const at = `${where} tip ${i} at ${viewport.width}px ${locale}: ${JSON.stringify(m)}`;
            assert.ok(m.right <= m.width && m.left >= 0, at);
            assert.ok(m.scroll <= m.width, at);
          }
        };
        await check('connect card');
        await rig.connectWith(ANDROID);
        for (const k of ['veyra', 'android']) await page.click(`.act-more[data-item="${k}"]`);
        await rig.answer('ChooseBundle', { value: { component: 'android-rmppm', version: 'v1.3.0', bytes: 6e8 } });
        await page.click('#more-android .act-choose');
        await rig.answer('PlanAndroid', { value: { files: ['a'], totalBytes: 1, slot: 'a', hasSystemPkg: true } });
        await page.click('.act-plan[data-item="android"]');
        await rig.idle();
        await check('status');
        await page.click('#btn-settings');
        await check('settings');
        await rig.close();
      }
    }
  });

  await t.test('"→ v1.3.0" stays whole at 760 px; status labels share their values\' baseline', async () => {
    for (const viewport of SIZES) {
      const page = await rig.open({ locale: 'en-US', viewport, answers: { LatestVersion: { value: 'v1.3.0' } } });
      await rig.connectWith(ANDROID);
      const pieces = await page.evaluate(() => {
        const el = document.querySelector('#item-veyra .st-main .nw');
        return el ? el.getClientRects().length : -1;
      });
      assert.equal(pieces, 1, `${viewport.width}px`);
      const arrow = await page.evaluate(() => {
        const main = document.querySelector('#item-veyra .st-main');
        const r = document.createRange();
        r.selectNodeContents(main);
        const tops = Array.from(r.getClientRects()).map((x) => Math.round(x.top));
        return { lines: new Set(tops).size, text: main.textContent };
      });
      assert.equal(arrow.text, 'Installed v1.2.1\u3000→ v1.3.0');
      // Baselines: a zero-size inline block sits on its line's baseline.
      const gaps = await page.evaluate(() => {
        const probe = (el) => {
          const m = document.createElement('span');
          m.style.cssText = 'display:inline-block;width:0;height:0';
          el.prepend(m);
          const y = m.getBoundingClientRect().top;
          m.remove();
          return y;
        };
        const dts = document.querySelectorAll('.facts dt');
        return Array.from(dts).map((dt) => Math.abs(probe(dt) - probe(dt.nextElementSibling)));
      });
      assert.equal(gaps.length, 4);
      for (const g of gaps) assert.ok(g < 0.5, `${viewport.width}px: label and value ${g.toFixed(2)} px apart`);
      await rig.close();
    }
  });

  await t.test('the drawing keeps its documents on the screen; a small bundle is not "0.0 MB"', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith({ ...MOVE, veyraInstalled: false });
    const clip = await page.evaluate(() => {
      const docs = Array.from(document.querySelectorAll('.device .d-doc'));
      const screen = document.querySelector('.device .d-screen');
      const clipRect = document.querySelector('.device clipPath rect');
      return {
        docs: docs.length,
        clipped: docs.every((d) => d.closest('g[clip-path="url(#d-clip)"]')),
        same: ['x', 'y', 'width', 'height'].every((a) => clipRect.getAttribute(a) === screen.getAttribute(a)),
      };
    });
    assert.deepEqual(clip, { docs: 6, clipped: true, same: true });
    await rig.answer('ChooseBundle', { value: { component: 'veyra', version: 'v0.1', bytes: 6144 } });
    await page.click('.act-choose[data-item="veyra"]');
    await rig.idle();
    assert.equal(await page.textContent('#item-veyra .st-sub'), 'bundle v0.1\u30006 KB');
    await rig.close();
  });

  await t.test('the newest log line stays in sight after a resize', async () => {
    const page = await rig.open({ locale: 'en-US', viewport: SIZES[0] });
    for (let i = 0; i < 40; i++) await rig.emit('log', `22:00:${String(i).padStart(2, '0')}  line ${i} ${'wrapping text '.repeat(8)}`);
    const atEnd = () => page.evaluate(() => { const p = document.getElementById('log'); return p.scrollHeight - p.scrollTop - p.clientHeight; });
    assert.ok(await atEnd() < 2);
    await page.setViewportSize(SIZES[1]);
    await page.waitForFunction(() => { const p = document.getElementById('log'); return p.scrollHeight - p.scrollTop - p.clientHeight < 2; }, null, { timeout: 2000 });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.waitForFunction(() => { const p = document.getElementById('log'); return p.scrollHeight - p.scrollTop - p.clientHeight < 2; }, null, { timeout: 2000 });
    // A user who scrolled back keeps the place.
    await page.evaluate(() => { const p = document.getElementById('log'); p.scrollTop = 0; p.dispatchEvent(new Event('scroll')); });
    await page.setViewportSize(SIZES[1]);
    await rig.idle();
    assert.equal(await page.evaluate(() => document.getElementById('log').scrollTop), 0);
    assert.ok(await atEnd() > 2);
    await rig.close();
  });
});
