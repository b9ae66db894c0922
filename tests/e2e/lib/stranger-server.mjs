// A stranger's web server on the program's loopback, for the tests that check the
// window keeps to its own page (ip netns exec NS node stranger-server.mjs PAGE):
// an HTTP server on a free port of 127.0.0.1 that answers every request with the
// page file PAGE (text/html) and prints one JSON line per request it received,
// body included. Prints "port=N" when ready; ends when its stdin closes.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';

const [pageFile] = process.argv.slice(2);

const server = createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (d) => { if (body.length < 4096) body += d; });
  req.on('end', () => {
    process.stdout.write(`${JSON.stringify({ method: req.method, path: req.url, body })}\n`);
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'access-control-allow-origin': '*' });
    res.end(readFileSync(pageFile));
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`port=${server.address().port}\n`));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
