// A stranger's web server inside the program's network namespace (see
// stranger-server.mjs): what a page from elsewhere would try in the window, and
// every request that reached it.
import path from 'node:path';
import { startNetnsServer } from './netns.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);

// Resolves to { origin, requests() -> [{ method, path, body }], stop() }.
export async function startStranger(ns, pageFile) {
  const server = await startNetnsServer(ns, path.join(here, 'stranger-server.mjs'), [pageFile], /port=(\d+)\n/, 'the stranger\'s server');
  return { origin: `http://127.0.0.1:${server.match[1]}`, requests: server.requests, stop: server.stop };
}
