// The real program and page against a simulated Paper Pro: the diagnostics export
// saves a masked report and names it in the log; the emergency repair, started
// from the connect card while the tablet boots in a loop, lands in one of its
// short SSH windows, ends with "✓", and the tablet then starts its stock interface.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startProgram } from './lib/program.mjs';
import { simAvailable, startTablet } from './lib/sim.mjs';
import { execIn } from './lib/netns.mjs';
import { answerQuestion } from './lib/dialogs.mjs';
import { click, fill, logText, until } from './lib/page.mjs';

const skip = simAvailable() ? false : 'needs root to start a simulated tablet';
let prog;
let tablet;
let stubs;

// Opening the log folder is the desktop's business: a stand-in xdg-open notes
// what it was asked to open.
function stubXdgOpen() {
  const dir = mkdtempSync(path.join(tmpdir(), 'veyra-e2e-stubs-'));
  writeFileSync(path.join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${dir}/opened'\n`, { mode: 0o755 });
  return dir;
}

before(async () => {
  if (skip) return;
  // Over USB: the program runs in the tablet's client namespace, where the
  // tablet is 10.11.99.1 and nothing else is reachable.
  tablet = startTablet('rmpp', 'e2e-rescue', ['--usb', '--reboot-down', '2']);
  stubs = stubXdgOpen();
  prog = await startProgram({ netns: tablet.client_netns, env: { PATH: `${stubs}:${process.env.PATH}` } });
});
after(async () => {
  // The rest goes even when the program's stop reports a broken page policy.
  try {
    await prog?.stop();
  } finally {
    tablet?.stop();
    if (stubs) rmSync(stubs, { recursive: true, force: true });
  }
});

// Secrets where a careless report would show them: the root password in a
// drop-in and in the injection state, and the account file that is never read.
const plantSecrets = (pw) => `set -e
d=/etc/systemd/system/xochitl.service.d
mkdir -p $d /home/root/tovikan /home/root/.config/remarkable
printf '[Service]\\nEnvironment="PASSWORD=%s"\\n' '${pw}' > $d/zz-test.conf
printf '{"state": "ok", "password": "%s"}\\n' '${pw}' > /home/root/tovikan/inject-status.json
printf '[General]\\ndevicetoken=xoconf-marker-5519\\n' > /home/root/.config/remarkable/xochitl.conf
`;

// A tablet that cannot start: drop-ins that make xochitl fail in both slots'
// lower /etc, an injected /home with extensions.
const plantLoop = `set -e
plant() {
  d=$1/systemd/system/xochitl.service.d
  mkdir -p "$d"
  printf '[Service]\\nEnvironment="XOCHITL_SIM=fail"\\n' > "$d/zz-tovikan.conf"
  printf '[Service]\\nEnvironment="QML2_IMPORT_PATH=/home/root/tovikan/veyra"\\n' > "$d/zz-veyra.conf"
}
mkdir -p /tmp/pa /tmp/pb
mount --bind / /tmp/pa; mount -o remount,rw,bind /tmp/pa; plant /tmp/pa/etc; sync; umount -l /tmp/pa
mount /dev/mmcblk0p3 /tmp/pb; plant /tmp/pb/etc; sync; umount /tmp/pb
rm -f /etc/systemd/system/xochitl.service.d/zz-test.conf
K=/home/root/tovikan X=/home/root/xovi
mkdir -p $K/active $X/extensions.d
echo x > $X/xovi.so; ln -sf $X/xovi.so $K/active/xovi.so
echo a > $X/extensions.d/appload.so
sync
`;

async function connect(cdp) {
  await cdp.waitFor(`!!document.querySelector('#btn-connect')`, 15000, 'the connect card');
  await fill(cdp, '#host', tablet.addr);
  await fill(cdp, '#password', tablet.password);
  await cdp.eval(`document.querySelector('#btn-connect').click(), true`);
  await cdp.waitFor(`!!document.querySelector('#btn-disconnect')`, 60000, 'the status card');
}

test('export diagnostics: the log names the saved report, which holds no secret', { skip }, async () => {
  const { cdp } = prog;
  tablet.exec('sh', '-c', plantSecrets(tablet.password));
  await connect(cdp);
  await cdp.eval(`document.querySelector('#btn-export-diag').click(), true`);
  const line = await cdp.waitFor(`(${logText}).split('\\n').find((l) => l.includes('✓ 诊断已保存: '))`, 90000, 'the saved line');
  const logDir = path.join(prog.home, '.config/veyra-assistant/logs');
  const m = line.match(/✓ 诊断已保存: (\S+) —— 请把这个文件发给开发者$/);
  assert.ok(m, line);
  const file = m[1];
  assert.equal(path.dirname(file), logDir);
  assert.match(path.basename(file), /^diagnose-\d{8}-\d{6}\.txt$/);
  assert.ok(existsSync(file), `${file} exists`);
  const report = readFileSync(file, 'utf8');
  assert.match(report, /^Veyra助手 v\d+\.\d+\.\d+ .*导出的诊断 \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)\n\n======== 基本 ========\n/);
  assert.match(report, /Environment="PASSWORD=\*\*\*\n/);
  assert.ok(!report.includes(tablet.password), 'the root password is in the report');
  assert.ok(!report.includes('xoconf-marker-5519'), 'the account file is in the report');
  // Nothing the program wrote holds the password: the audit log, the page's log.
  for (const f of readdirSync(logDir)) assert.ok(!readFileSync(path.join(logDir, f), 'utf8').includes(tablet.password), f);
  assert.ok(!(await cdp.eval(logText)).includes(tablet.password));
  await until(() => existsSync(path.join(stubs, 'opened')), 10000, 'the log folder opened');
  assert.equal(readFileSync(path.join(stubs, 'opened'), 'utf8'), `${logDir}\n`);

  await cdp.eval(`document.querySelector('#btn-disconnect').click(), true`);
  await cdp.waitFor(`!!document.querySelector('#btn-connect')`, 15000, 'the connect card');
});

// Whether xochitl runs stock: active, under one PID across the loop's window, and
// started without the environment the disabled drop-in gave it.
function stockRunning() {
  try {
    const [state, pid] = tablet.exec('sh', '-c', 'systemctl is-active xochitl; systemctl show -p MainPID --value xochitl').trim().split('\n');
    if (state !== 'active') return null;
    const env = tablet.exec('sh', '-c', `tr '\\0' '\\n' < /proc/${pid}/environ`);
    return env.includes('XOCHITL_SIM=') ? null : pid;
  } catch {
    return null; // down between boots
  }
}

test('emergency repair of a tablet that boots in a loop ends with ✓ and it starts stock', { skip }, async () => {
  const { cdp } = prog;
  if (await cdp.eval(`!!document.querySelector('#btn-disconnect')`)) await click(cdp, '#btn-disconnect');
  await cdp.waitFor(`!!document.querySelector('#btn-rescue')`, 15000, 'the connect card');
  tablet.exec('sh', '-c', plantLoop);
  tablet.fault('home-late', '3');
  // Windows long enough for the whole script on a busy machine, yet short.
  tablet.fault('bootloop', '20');
  tablet.reboot();
  // The loop shows in the boot loader's counter once a boot has failed.
  await until(() => {
    try { return Number(tablet.exec('cat', '/sys/devices/platform/lpgpr/roota_errcnt').trim()) >= 1; } catch { return false; }
  }, 120000, 'a failed boot');

  // An empty host field: the repair dials the default address, the tablet over USB.
  await fill(cdp, '#host', '');
  await fill(cdp, '#password', tablet.password);
  await cdp.eval(`document.querySelector('#btn-rescue').click(), true`);
  await answerQuestion(prog, /^紧急修复$/);
  const end = await cdp.waitFor(
    `(${logText}).split('\\n').find((l) => / [✓✗] 紧急修复/.test(l))`, 5 * 60000, 'the end of the emergency repair');
  const log = await cdp.eval(logText);
  assert.match(end, /✓ 紧急修复完成$/, log);
  for (const want of ['===== 紧急修复开始 =====', '已连上设备, 开始修复', '[紧急修复] 固件 20260702000000, 开始',
    '[紧急修复] 已拉熔断并摘下注入', '[紧急修复] xovi 扩展已搬到 /home/root/tovik-rescue/'])
    assert.ok(log.includes(want), `${want}\n${log}`);
  assert.ok(!log.includes(tablet.password));
  // The repair is over, the page is usable again, and the repair's own
  // connection is closed (an open one keeps the tablet's session, and its
  // shutdown, waiting).
  await cdp.waitFor(`!document.querySelector('#btn-rescue').disabled`, 15000, 'the rescue button enabled');
  const held = () => execIn(tablet.client_netns, 'ss', ['-tnpH', 'dst', tablet.addr]).split('\n').filter((l) => l.includes('"veyra-assistant"'));
  await until(() => held().length === 0, 10000, 'the program to close its connection to the tablet');

  // From here on a boot is an ordinary one; the repaired boot itself must reach
  // the stock interface (or fail and reboot into it), with no help from the test.
  tablet.fault('bootloop', 'off');
  tablet.fault('home-late', 'off');
  let pid = null;
  try {
    await until(() => {
      const now = stockRunning();
      if (now && now === pid) return true;
      pid = now;
      return false;
    }, 150000, 'xochitl running stock under one PID', 22000); // samples further apart than the loop's window
  } catch (e) {
    // What the tablet's service manager did, for whoever reads the failure.
    let journal = '';
    try { journal = tablet.exec('sh', '-c', 'journalctl --list-boots --no-pager; journalctl -b 0 -o short-monotonic --no-pager | tail -n 60'); } catch { /* down */ }
    e.message += `\n${journal}\n${log}`;
    throw e;
  }
  assert.match(tablet.exec('cat', '/home/root/tovikan/.fuse_tripped'), /^rescue@\d{8}-\d{6}\n$/);
  assert.equal(tablet.exec('sh', '-c', 'ls /etc/systemd/system/xochitl.service.d | grep -c "\\.conf$" || true'), '0\n');
});
