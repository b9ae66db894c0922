// Runs inside a network namespace (ip netns exec NS node relay.mjs SOCKET [PORT]):
// listens on a unix socket, which crosses namespaces, and pipes every connection
// to 127.0.0.1:PORT inside the namespace. Without PORT it first picks a free port
// there. Prints "port=N" once the socket listens; ends when its stdin closes, so
// it never outlives the test that started it.
import { createServer, connect } from 'node:net';
import { rmSync } from 'node:fs';

const [sock, wanted] = process.argv.slice(2);

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const port = wanted ? Number(wanted) : await freePort();
rmSync(sock, { force: true });
const server = createServer((inbound) => {
  const out = connect(port, '127.0.0.1');
  inbound.pipe(out);
  out.pipe(inbound);
  const end = () => { inbound.destroy(); out.destroy(); };
  inbound.on('error', end);
  out.on('error', end);
  inbound.on('close', end);
  out.on('close', end);
});
server.listen(sock, () => process.stdout.write(`port=${port}\n`));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
