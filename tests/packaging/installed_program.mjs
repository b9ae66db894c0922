// Starts a program (the installed one, through a wrapper) with the whole-program
// harness and waits until its page is on the screen; prints "painted N" with the
// pixels drawn besides the window's background.
import { startProgram, windowOnScreen } from '../e2e/lib/program.mjs';

const [program, home] = process.argv.slice(2);
const prog = await startProgram({ program, home });
try {
  const url = await prog.cdp.eval('location.href');
  if (url !== 'app://veyra/index.html') throw new Error(`page at ${url}`);
  await prog.cdp.waitFor(`(document.getElementById('log')?.textContent || '').includes('Veyra')`, 30000, 'the start line');
  let w;
  const until = Date.now() + 30000;
  do {
    w = windowOnScreen(prog.screenFile);
    if (w.drawn > 20000) break;
    await new Promise((r) => setTimeout(r, 250));
  } while (Date.now() < until);
  if (!(w.drawn > 20000)) throw new Error(`the window shows only ${w.drawn} pixels`);
  console.log(`painted ${w.drawn} ${w.width}x${w.height}`);
} finally {
  await prog.stop();
}
