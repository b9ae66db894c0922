// A local HTTPS server standing in for the release sources, for the test build of
// the program (veyra-assistant-e2e), whose mirror is https://127.0.0.1:PORT/veyra/
// and which trusts the build's test authority alone. It runs inside the program's
// network namespace, so its fixed port cannot clash with another run.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, writeFileSync, rmSync, existsSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { repo } from './program.mjs';
import { startNetnsServer } from './netns.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
export const releasePort = Number(process.env.VEYRA_RELEASE_PORT || 18443);
const caDir = process.env.VEYRA_RELEASE_CA || path.join(repo, 'build/tests/e2e/release-ca');

export function testProgramPath() {
  const p = process.env.VEYRA_PROGRAM_E2E || path.join(repo, 'build/src/ui/veyra-assistant-e2e');
  if (!existsSync(p)) throw new Error(`test build of the program not built: ${p}`);
  return p;
}

// A bundle made by the simulated tablet's bundle factory; resolves to its path.
export function factoryBundle(kind, outDir, extra = []) {
  const factory = path.join(repo, 'tests/sim/factory');
  mkdirSync(outDir, { recursive: true });
  execFileSync(factory, [kind, outDir, ...extra], { encoding: 'utf8', timeout: 120000 });
  const zip = readdirSync(outDir).find((f) => f.endsWith('.zip'));
  if (!zip) throw new Error(`the factory made no ${kind} bundle in ${outDir}`);
  return path.join(outDir, zip);
}

// files: { 'latest/veyra-bundle.zip': { from: PATH } | { text: '...' } }, served
// under /veyra/. rate: bytes a second (0: at once). Resolves to
// { base, requests() -> [{ method, path, status, bytes }], stop() }.
export async function startReleaseServer(ns, files, { rate = 0 } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-release-'));
  for (const [name, src] of Object.entries(files)) {
    const dest = path.join(root, name);
    mkdirSync(path.dirname(dest), { recursive: true });
    if (src.from) copyFileSync(src.from, dest);
    else writeFileSync(dest, src.text);
  }
  const server = await startNetnsServer(ns, path.join(here, 'release-server.mjs'), [root, String(releasePort), caDir, String(rate)],
    /listening\n/, 'the release server', () => rmSync(root, { recursive: true, force: true }));
  return { base: `https://127.0.0.1:${releasePort}/veyra/`, requests: server.requests, stop: server.stop };
}
