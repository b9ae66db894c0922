// Starts and stops simulated tablets for whole-program tests (needs root).
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { repo } from './program.mjs';

const tabletCmd = process.env.VEYRA_SIM || path.join(repo, 'tests/sim/tablet');

export function simAvailable() {
  return process.getuid && process.getuid() === 0;
}

export function startTablet(profile, name, extra = []) {
  const out = execFileSync(tabletCmd, ['start', '--profile', profile, '--name', name, ...extra], { encoding: 'utf8', timeout: 120000 });
  const info = Object.fromEntries(out.trim().split('\n').map((l) => l.split(/=(.*)/s).slice(0, 2)));
  return {
    ...info,
    // A failing command throws with its stderr in the error (not on the test's output).
    exec: (...cmd) => execFileSync(tabletCmd, ['exec', name, '--', ...cmd], { encoding: 'utf8', timeout: 60000, stdio: ['ignore', 'pipe', 'pipe'] }),
    // Link faults: 'cut', 'restore', 'slow MS', ...
    fault: (...args) => execFileSync(tabletCmd, ['fault', name, ...args], { encoding: 'utf8', timeout: 60000 }),
    // Reboots and waits until SSH answers again; ['--into', 'android'] boots the Move into Android.
    reboot: (...args) => execFileSync(tabletCmd, ['reboot', name, ...args], { encoding: 'utf8', timeout: 180000 }),
    stop: () => { try { execFileSync(tabletCmd, ['stop', name], { timeout: 60000 }); } catch { /* already gone */ } },
  };
}
