// Focus after a task: the busy redraw disables the control that started it; when
// the task ends focus is back on that control, or on the card that took its place,
// never left on the page's body.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rigFor, MOVE } from './harness.mjs';

const active = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  return a.id ? `#${a.id}` : `${a.tagName.toLowerCase()}.${Array.from(a.classList).join('.')}`;
});

test('focus returns after a task', async (t) => {
  const rig = await rigFor(t);

  await t.test('to the button that started it, by keyboard and by mouse', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith(MOVE);
    await page.click('.act-more[data-item="veyra"]');
    for (const how of ['keyboard', 'mouse']) {
      await rig.answer('RepairPanel', { pending: true });
      if (how === 'keyboard') {
        await page.focus('#btn-repair');
        await page.keyboard.press('Enter');
      } else {
        await page.click('#btn-repair');
      }
      await rig.idle();
      assert.equal(await page.isDisabled('#btn-repair'), true, 'busy while the task runs');
      await rig.settle('RepairPanel', { value: null });
      await page.waitForFunction(() => !document.querySelector('#btn-repair').disabled);
      await rig.idle();
      assert.equal(await active(page), '#btn-repair', how);
      // The focus ring shows for mouse focus too.
      const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
      assert.equal(outline, 'solid', how);
    }
    await rig.close();
  });

  await t.test('to the card that took the place of a control the task removed', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.answer('Connect', { pending: true });
    await page.fill('#password', 'pw');
    await page.focus('#btn-connect');
    await page.keyboard.press('Enter');
    await rig.idle();
    await rig.settle('Connect', { value: MOVE });
    await page.waitForSelector('#btn-disconnect');
    await rig.idle();
    assert.equal(await active(page), 'section.card.device-card');
    // From there the next Tab reaches the card's own controls.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.querySelector('section.device-card').contains(document.activeElement)), true);
    await rig.close();
  });

  await t.test('not taken back once the user moved on during the task', async () => {
    const page = await rig.open({ locale: 'en-US' });
    await rig.connectWith(MOVE);
    await page.click('.act-more[data-item="veyra"]');
    await rig.answer('RepairPanel', { pending: true });
    await page.click('#btn-repair');
    await rig.idle();
    await page.focus('#btn-settings');
    await rig.settle('RepairPanel', { value: null });
    await page.waitForFunction(() => !document.querySelector('#btn-repair').disabled);
    await rig.idle();
    assert.equal(await active(page), '#btn-settings');
    await rig.close();
  });
});
