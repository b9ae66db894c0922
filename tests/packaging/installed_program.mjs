// Starts a program (the installed one, through a wrapper) with the whole-program
// harness and waits until its page is on the screen; prints "painted N" with the
// pixels drawn besides the window's background.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { startProgram, windowOnScreen, screenPixels } from '../e2e/lib/program.mjs';

// The window's box of the screen as a PNG (for a person to look at).
function savePng(file, screenFile, box) {
  const s = screenPixels(screenFile);
  const rows = [];
  for (let y = box.y; y < box.y + box.height; y++) {
    const row = Buffer.alloc(1 + box.width * 3);
    for (let x = 0; x < box.width; x++) {
      const c = s.at(box.x + x, y);
      row[1 + x * 3] = c >> 16; row[2 + x * 3] = (c >> 8) & 255; row[3 + x * 3] = c & 255;
    }
    rows.push(row);
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
  const crc = (b) => { let c = 0xffffffff; for (const x of b) c = crcTable[(c ^ x) & 255] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(box.width, 0); ihdr.writeUInt32BE(box.height, 4); ihdr[8] = 8; ihdr[9] = 2;
  writeFileSync(file, Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]));
}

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
  if (process.env.VEYRA_SHOT) savePng(process.env.VEYRA_SHOT, prog.screenFile, w);
} finally {
  await prog.stop();
}
