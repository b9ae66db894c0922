// How long a user with a remembered password waits for the status card: from the
// program's start to the card showing the tablet's model, when the page fills in
// the remembered password and the user presses Connect the moment it appears.
// Against a simulated tablet (root) on the USB address, with a real keychain (a
// private session bus and gnome-keyring), over several cold starts.
// Usage: node bench/status_card.mjs [runs]   (VEYRA_PROGRAM overrides the binary)
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startProgram } from '../tests/e2e/lib/program.mjs';
import { startTablet, simAvailable } from '../tests/e2e/lib/sim.mjs';
import { keyringMissing, startKeyring } from '../tests/e2e/lib/keyring.mjs';
import { connect, logText } from '../tests/e2e/lib/page.mjs';

const runs = Number(process.argv[2] || 5);
if (!simAvailable()) throw new Error('needs root to start a simulated tablet');
if (keyringMissing()) throw new Error(`${keyringMissing()} is not installed`);

// Times, in the page's own clock (ms since its navigation began), of the marks
// the observer sees: the password field filled, the card with the model drawn.
const observe = `(() => {
  if (window.__bench) return true;
  const seen = (window.__bench = {});
  const check = () => {
    const pw = document.querySelector('#password');
    if (!seen.filled && pw && pw.value !== '') seen.filled = performance.now();
    const model = document.querySelector('#h-model');
    if (!seen.card && model && model.textContent.trim() !== '' && document.querySelector('#btn-disconnect')) {
      seen.card = performance.now();
      seen.model = model.textContent.trim();
    }
  };
  new MutationObserver(check).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  check();
  return true;
})()`;

const keyring = await startKeyring();
const tablet = startTablet('rmppm', 'bench-card', ['--usb']);
const home = mkdtempSync(path.join(tmpdir(), 'veyra-bench-card-'));
const rows = [];
try {
  // The first start remembers the password, as the user did once.
  {
    const p = await startProgram({ home, bus: keyring.bus, netns: tablet.client_netns, lang: 'en_US.UTF-8' });
    try {
      await p.cdp.waitFor(`!!document.querySelector('#chk-remember') && !document.querySelector('#chk-remember').disabled`, 30000, 'a keychain');
      await p.cdp.eval(`(() => { const r = document.querySelector('#chk-remember'); if (!r.checked) r.click(); return r.checked; })()`);
      await connect(p.cdp, tablet.password);
      await p.cdp.waitFor(`${logText}.includes('Password saved to the system keychain')`, 60000, 'the password saved');
    } finally {
      await p.stop();
    }
  }
  for (let i = 0; i < runs; i++) {
    const p = await startProgram({ home, bus: keyring.bus, netns: tablet.client_netns, lang: 'en_US.UTF-8' });
    try {
      await p.cdp.eval(observe);
      // The user's press, as soon as the page has the password and its button.
      await p.cdp.waitFor(`window.__bench.filled !== undefined && !!document.querySelector('#btn-connect')`, 30000, 'the remembered password');
      await p.cdp.eval(`document.querySelector('#btn-connect').click(), true`);
      const m = await p.cdp.waitFor(`window.__bench.card !== undefined && { ...window.__bench, origin: performance.timeOrigin }`, 60000, 'the status card');
      rows.push({ filled: m.origin + m.filled - p.startedAt, card: m.origin + m.card - p.startedAt, connect: m.card - m.filled, model: m.model });
    } finally {
      await p.stop();
    }
  }
} finally {
  tablet.stop();
  keyring.stop();
  rmSync(home, { recursive: true, force: true });
}
const med = (k) => {
  const v = rows.map((r) => r[k]).sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
};
for (const r of rows) console.log(`status card (${r.model}) ${r.card.toFixed(0)} ms after the start; password filled at ${r.filled.toFixed(0)} ms`);
console.log(`median: ${med('card').toFixed(0)} ms from the program's start to the status card (goal <= 1200 ms)`);
console.log(`  the remembered password in the field: ${med('filled').toFixed(0)} ms; Connect pressed to the card: ${med('connect').toFixed(0)} ms`);
