// How long the window takes to show its first frame: from the program's start to
// the page's first contentful paint, over several cold starts under Xvfb, with
// where the time goes.
// Usage: node bench/page_first_frame.mjs [runs]   (VEYRA_PROGRAM overrides the binary)
import { startProgram } from '../tests/e2e/lib/program.mjs';

const runs = Number(process.argv[2] || 5);
const rows = [];
for (let i = 0; i < runs; i++) {
  const t0 = Date.now();
  const p = await startProgram();
  try {
    await p.cdp.waitFor(`performance.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint')`, 30000, 'first contentful paint');
    // The web channel may come after the first paint; a build without the
    // page's marks shows n/a for them.
    await p.cdp.waitFor(`performance.getEntriesByName('veyra:bridge').length > 0`, 5000, 'web channel').catch(() => {});
    const m = await p.cdp.waitFor(`(() => {
      const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
      if (!fcp) return null;
      const nav = performance.getEntriesByType('navigation')[0] || {};
      const mark = (n) => (performance.getEntriesByName(n)[0] || {}).startTime ?? NaN;
      return {
        fcp: fcp.startTime, origin: performance.timeOrigin,
        doc: nav.responseEnd ?? NaN, domInteractive: nav.domInteractive ?? NaN,
        drawn: mark('veyra:first-draw'), bridge: mark('veyra:bridge'), modules: mark('veyra:modules'),
      };
    })()`, 30000, 'first contentful paint');
    // timeOrigin is when the page's navigation began, right after the window showed.
    rows.push({
      sinceNavigation: m.fcp,
      sinceStart: m.origin + m.fcp - p.startedAt,
      xvfb: p.startedAt - t0,
      toNavigation: m.origin - p.startedAt,
      doc: m.doc, interactive: m.domInteractive, modules: m.modules, drawn: m.drawn, bridge: m.bridge,
    });
  } finally {
    await p.stop();
  }
}
const med = (k) => {
  const v = rows.map((r) => r[k]).filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : NaN;
};
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : 'n/a');
for (const r of rows) console.log(`first paint ${ms(r.sinceNavigation)} after navigation, ${ms(r.sinceStart)} after the program started`);
console.log(`median: ${ms(med('sinceStart'))} from the program's start to the first painted page (goal <= 800 ms); ${ms(med('sinceNavigation'))} after its page started loading`);
console.log('median breakdown:');
console.log(`  program start -> page navigation (Qt, web engine profile and processes): ${ms(med('toNavigation'))}`);
console.log(`  navigation -> index.html received (includes the renderer process start): ${ms(med('doc'))}; parsed: ${ms(med('interactive'))}`);
console.log(`  page modules evaluated: ${ms(med('modules'))}; first drawing: ${ms(med('drawn'))}; program's web channel reachable: ${ms(med('bridge'))}`);
console.log(`  first contentful paint: ${ms(med('sinceNavigation'))}`);
console.log(`  (not counted: the private X server's start, ${ms(med('xvfb'))})`);
