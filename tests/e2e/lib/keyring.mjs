// A session bus of our own with an unlocked gnome-keyring on it (the Secret
// Service the program's keychain code talks to); the program reaches it through
// its path socket from inside its network namespace. The daemons end with the
// caller: their stdin is this process's pipe, and stop() kills them.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const tools = ['/usr/bin/dbus-daemon', '/usr/bin/gnome-keyring-daemon', '/usr/bin/dbus-send'];

// The first tool that is not installed, or undefined.
export const keyringMissing = () => tools.find((t) => !existsSync(t));

export async function startKeyring() {
  const dir = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-keyring-'));
  const daemons = [];
  const stop = () => {
    for (const d of daemons) d.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    mkdirSync(path.join(dir, 'home/.local/share'), { recursive: true });
    mkdirSync(path.join(dir, 'run'), { mode: 0o700 });
    const bus = `unix:path=${path.join(dir, 'bus')}`;
    const busd = spawn('/usr/bin/dbus-daemon', ['--session', '--nofork', `--address=${bus}`], { stdio: ['pipe', 'ignore', 'ignore'] });
    daemons.push(busd);
    for (let i = 0; !existsSync(path.join(dir, 'bus')); i++) {
      if (i > 200) throw new Error('dbus-daemon did not come up');
      await new Promise((r) => setTimeout(r, 50));
    }
    const env = {
      ...process.env,
      DBUS_SESSION_BUS_ADDRESS: bus,
      HOME: path.join(dir, 'home'),
      XDG_DATA_HOME: path.join(dir, 'home/.local/share'),
      XDG_RUNTIME_DIR: path.join(dir, 'run'),
    };
    delete env.DISPLAY;
    const keyring = spawn('/usr/bin/gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    daemons.push(keyring);
    keyring.stdin.end('veyra-test-keyring');
    for (let i = 0; ; i++) {
      let out = '';
      try {
        out = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
          'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8', timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'] });
      } catch { /* not yet */ }
      if (out.includes('boolean true')) return { bus, stop };
      if (i > 200) throw new Error('gnome-keyring-daemon did not take the Secret Service name');
      await new Promise((r) => setTimeout(r, 50));
    }
  } catch (e) {
    stop();
    throw e;
  }
}
