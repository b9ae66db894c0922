// How long the window takes to show its first frame: from the program's start to
// the page's first contentful paint, over several cold starts under Xvfb.
// Usage: node bench/page_first_frame.mjs [runs]   (VEYRA_PROGRAM overrides the binary)
import { startProgram } from '../tests/e2e/lib/program.mjs';

const runs = Number(process.argv[2] || 5);
const rows = [];
for (let i = 0; i < runs; i++) {
  const t0 = Date.now();
  const p = await startProgram();
  try {
    const m = await p.cdp.waitFor(`(() => {
      const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
      return fcp && { fcp: fcp.startTime, origin: performance.timeOrigin };
    })()`, 30000, 'first contentful paint');
    // timeOrigin is when the page's navigation began, right after the window showed.
    rows.push({ sinceNavigation: m.fcp, sinceLaunch: m.origin + m.fcp - t0 });
  } finally {
    await p.stop();
  }
}
const med = (k) => rows.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(rows.length / 2)];
for (const r of rows) console.log(`first paint ${r.sinceNavigation.toFixed(0)} ms after navigation, ${r.sinceLaunch.toFixed(0)} ms after launch`);
console.log(`median: ${med('sinceNavigation').toFixed(0)} ms after the window's page started loading (goal < 1000 ms); ${med('sinceLaunch').toFixed(0)} ms from process launch`);
