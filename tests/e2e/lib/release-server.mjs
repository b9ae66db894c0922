// The release sources for whole-program tests, run inside the program's network
// namespace (ip netns exec NS node release-server.mjs ROOT PORT CADIR RATE): an
// HTTPS server on 127.0.0.1:PORT answering GET /veyra/<path> with ROOT/<path>,
// RATE bytes a second at most (0: at once) so that progress can be watched.
// Prints "listening" when ready and one JSON line per answered request; ends when
// its stdin closes.
import { createServer } from 'node:https';
import { readFileSync, createReadStream, statSync } from 'node:fs';
import path from 'node:path';

const [root, port, caDir, rateArg] = process.argv.slice(2);
const rate = Number(rateArg) || 0;
const chunk = 4096;

const server = createServer({
  key: readFileSync(path.join(caDir, 'server.key')),
  cert: readFileSync(path.join(caDir, 'server.pem')),
}, (req, res) => {
  const url = new URL(req.url, 'https://127.0.0.1');
  const rel = decodeURIComponent(url.pathname).replace(/^\/veyra\//, '');
  const file = path.resolve(root, rel);
  const note = (status, bytes) => process.stdout.write(`${JSON.stringify({ method: req.method, path: url.pathname, status, bytes })}\n`);
  let size = -1;
  if (req.method === 'GET' && url.pathname.startsWith('/veyra/') && file.startsWith(path.resolve(root) + path.sep)) {
    try { const st = statSync(file); if (st.isFile()) size = st.size; } catch { /* not there */ }
  }
  if (size < 0) {
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found\n');
    note(404, 0);
    return;
  }
  res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size });
  if (rate === 0) {
    createReadStream(file).pipe(res).on('finish', () => note(200, size));
    return;
  }
  const data = readFileSync(file);
  let sent = 0;
  const step = () => {
    if (res.destroyed) { note(499, sent); return; }
    const n = Math.min(chunk, data.length - sent);
    res.write(data.subarray(sent, sent + n));
    sent += n;
    if (sent >= data.length) { res.end(); note(200, sent); return; }
    setTimeout(step, (chunk * 1000) / rate);
  };
  step();
});
server.listen(Number(port), '127.0.0.1', () => process.stdout.write('listening\n'));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
