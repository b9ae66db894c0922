// Emergency repair, diagnostics export, panel repair and uninstall of App against
// simulated tablets (root; skips with the reason otherwise), and the parts of the
// emergency repair's wait loop that need no tablet (loopback only).
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "core/text.h"
#include "fake_shell.h"
#include "i18n/i18n.h"
#include "repair/job.h"
#include "sim_tablet.h"
#include "sshx/client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::FakeShell;
using simtest::SimTablet;

namespace {

// The user's own ~/.ssh keys must not log in for these tests: a home of our own.
const std::string kHome = simtest::privateHome("repair");

std::string tabletName(const std::string& tag) { return simtest::tabletName("rp", tag); }

#define START_TABLET(sim, tag, args) START_SIM_TABLET(sim, tabletName(tag), args)

struct Rig {
  fs::path dir;
  apptest::FakeShell shell;  // answerAfter: a user who reads the question first
  std::unique_ptr<app::App> app;
  core::CancelFn cancelApp;
  explicit Rig(app::RepairTimings t = {}, const char* lang = "en") {
    char tmpl[] = "/tmp/veyra-repair-test-XXXXXX";
    dir = mkdtemp(tmpl);
    app::Options o;
    o.baseDir = dir.string();
    o.repair = t;
    app = std::make_unique<app::App>(shell, o);
    auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
    cancelApp = cancel;
    app->startup(ctx);
    shell.events.clear();
    i18n::Set(lang);
    sshx::SetExtraSigners({});
  }
  ~Rig() {
    app->shutdown();
    cancelApp();
    fs::remove_all(dir);
    i18n::Set("zh");
    sshx::SetExtraSigners({});
  }
  // Log lines without their time stamps.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& l : shell.logLines()) out.push_back(l.size() > 10 ? l.substr(10) : l);
    return out;
  }
  bool logged(std::string_view prefix) {
    for (auto& l : lines())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::string logText() {
    std::string all;
    for (auto& l : lines()) all += l + "\n";
    return all;
  }
};

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- the wait loop, against a loopback port where nothing listens

TEST(EmergencyWait, DeadlineWithProgressEveryNthAttempt) {
  app::RepairTimings t;
  t.rescueDeadline = 2500ms;
  t.rescueAttempt = 500ms;
  t.rescuePause = 100ms;
  t.rescueProgressEvery = 5;
  Rig rig(t);
  auto st = rig.app->EmergencyRepair("  127.0.0.1:1 \t", "pw");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "could not reach the device within 15 minutes; check the USB cable and that the device is booting or "
            "rebooting, then try again");
  auto lines = rig.lines();
  ASSERT_GE(lines.size(), 4u) << rig.logText();
  EXPECT_EQ(lines[0], "===== Emergency repair started =====");
  // the host as trimmed
  EXPECT_TRUE(lines[1].starts_with("Waiting for device 127.0.0.1:1 … it is fine")) << lines[1];
  EXPECT_EQ(lines.back(), "✗ Emergency repair: " + st.error().text());
  int progress = 0;
  for (auto& l : lines) {
    if (!l.starts_with("Still waiting for the device (attempt ")) continue;
    ++progress;
    int n = std::atoi(l.c_str() + std::strlen("Still waiting for the device (attempt "));
    EXPECT_EQ(n % 5, 0) << l;
    EXPECT_NE(l.find("): Cannot reach 127.0.0.1:1: "), std::string::npos) << l;
  }
  EXPECT_GE(progress, 1) << rig.logText();
}

TEST(EmergencyWait, CancelEndsTheWaitAtOnce) {
  app::RepairTimings t;
  t.rescuePause = 30s;  // a cancel must not wait for the pause to pass
  Rig rig(t, "zh");
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    auto r = app::dispatch(*rig.app, "Cancel", nlohmann::ordered_json::array());
    EXPECT_TRUE(r);
  });
  auto begin = core::Clock::now();
  auto r = app::dispatch(*rig.app, "EmergencyRepair", nlohmann::ordered_json::array({"127.0.0.1:1", "pw"}));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "已取消");
  EXPECT_TRUE(rig.logged("✗ 紧急修复: 已取消")) << rig.logText();
  EXPECT_LT(core::Clock::now() - begin, 20s);  // bound only: far below the 30 s pause
}

TEST(EmergencyWait, BindingRefusesWrongArguments) {
  Rig rig;
  auto r = app::dispatch(*rig.app, "EmergencyRepair", nlohmann::ordered_json::array({"10.0.0.1"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "argument 2 of EmergencyRepair must be a text");
}

TEST(Diagnostics, WithoutAConnectionFailsAndWritesNothing) {
  Rig rig;
  auto r = app::dispatch(*rig.app, "ExportDiagnostics", nlohmann::ordered_json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no device connected");
  for (auto& e : fs::directory_iterator(rig.app->LogDir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("diagnose-")) << e.path();
}

// ---- against simulated tablets

// Runs a tablet script; fails the test when it does not end with status 0.
#define TABLET_OK(sim, script)                                  \
  do {                                                          \
    int rc_ = 0;                                                \
    std::string out_ = (sim).exec(script, &rc_);                \
    ASSERT_EQ(rc_, 0) << out_;                                  \
  } while (0)

// Drop-ins that keep xochitl from starting, in the lower /etc of both slots,
// beside one that an earlier rescue already disabled; and an injected /home.
const char* kPlantLoop = R"SH(
set -e
plant() {
  d=$1/systemd/system/xochitl.service.d
  mkdir -p "$d"
  printf '[Unit]\nAfter=home.mount\n[Service]\nEnvironment="XOCHITL_SIM=fail"\n' > "$d/zz-tovikan.conf"
  printf '[Service]\nEnvironment="QML2_IMPORT_PATH=/home/root/tovikan/veyra"\n' > "$d/zz-veyra.conf"
  echo old > "$d/zz-tovikan.conf.rescue-20200101-000000"
}
mkdir -p /tmp/pa /tmp/pb
mount --bind / /tmp/pa; mount -o remount,rw,bind /tmp/pa; plant /tmp/pa/etc; sync; umount -l /tmp/pa
mount /dev/mmcblk0p3 /tmp/pb; plant /tmp/pb/etc; sync; umount /tmp/pb
K=/home/root/tovikan X=/home/root/xovi
mkdir -p $K/active $K/bin $X/extensions.d $X/exthome/qt-resource-rebuilder/chess /home/root/.local/share/remarkable/xochitl
echo x > $X/xovi.so; echo h > $K/bin/ime_hook.so
ln -sf $X/xovi.so $K/active/xovi.so; ln -sf $K/bin/ime_hook.so $K/active/ime_hook.so
echo q > $X/extensions.d/qt-resource-rebuilder.so; echo a > $X/extensions.d/appload.so
echo p > $X/exthome/qt-resource-rebuilder/veyra.qmd; echo t > $X/exthome/qt-resource-rebuilder/hashtab
echo c > $X/exthome/qt-resource-rebuilder/chess/chess.qmd
echo note > /home/root/.local/share/remarkable/xochitl/n1.rm
sync
)SH";

// The drop-in folders of both slots' lower /etc, one line per slot.
const char* kListSlots = R"SH(
cur=$(rootdev)
for dev in /dev/mmcblk0p2 /dev/mmcblk0p3; do
  m=/tmp/chk-${dev##*/}; mkdir -p $m
  if [ "$dev" = "$cur" ]; then mount --bind / $m; else mount -o ro $dev $m; fi
  echo "$dev: $(ls $m/etc/systemd/system/xochitl.service.d | tr '\n' ' ')"
  umount $m; rmdir $m
done
)SH";

TEST(EmergencyRepair, LandsInTheShortWindowOfALoopingTabletAndItBootsStock) {
  SimTablet sim;
  START_TABLET(sim, "loop", "--profile rmpp --reboot-down 2");
  TABLET_OK(sim, kPlantLoop);
  std::string name = sim.name();
  ASSERT_EQ(sim.control("fault " + name + " home-late 3"), 0);
  // SSH windows of 20 s: the whole repair (mounting the other slot alone took 8 s
  // on a busy machine) has to fit in one.
  ASSERT_EQ(sim.control("fault " + name + " bootloop 20"), 0);
  ASSERT_TRUE(sim.reboot());
  // Three failed boots of slot a, and the tablet bounces to slot b (which fails too).
  std::string part;
  for (int i = 0; i < 180 && part != "b\n"; ++i) {
    std::this_thread::sleep_for(1s);
    part = sim.exec("cat /sys/devices/platform/lpgpr/root_part 2>/dev/null");
  }
  ASSERT_EQ(part, "b\n") << "the tablet did not switch slots";
  // The repair starts while the tablet is down between boots (nothing runs there to
  // take a command; asked through the simulator, not by dialling its SSH port over
  // and over) and has to wait for the next window.
  bool down = false;
  for (auto until = std::chrono::steady_clock::now() + 180s; !down && std::chrono::steady_clock::now() < until;) {
    int rc = 0;
    sim.exec("true", &rc);
    down = rc != 0;
    if (!down) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(down) << "the tablet did not go down by itself";
  // Between boots it is away for 2 s, which a slow machine may take to dial: it
  // stays away until the repair has failed once.
  ASSERT_EQ(sim.control("fault " + name + " hold-down on"), 0);

  app::RepairTimings t;
  t.rescueProgressEvery = 1;
  Rig rig(t);
  auto repair = std::async(std::launch::async, [&] { return rig.app->EmergencyRepair(sim.addr(), sim.password()); });
  bool waited = false;
  for (int i = 0; i < 1200 && !waited; ++i) {
    std::this_thread::sleep_for(100ms);
    waited = rig.logged("Still waiting for the device (attempt 1): ");
  }
  sim.control("fault " + name + " hold-down off");
  auto st = repair.get();
  ASSERT_TRUE(st) << st.error().text() << "\n" << rig.logText();
  // From here on a reboot is an ordinary one.
  sim.control("fault " + name + " bootloop off");
  sim.control("fault " + name + " home-late off");

  std::string log = rig.logText();
  EXPECT_TRUE(rig.logged("===== Emergency repair started =====")) << log;
  EXPECT_TRUE(waited) << log;
  EXPECT_TRUE(rig.logged("Connected, starting repair")) << log;
  EXPECT_TRUE(rig.logged("[rescue] firmware 20260702000000, starting")) << log;
  EXPECT_TRUE(rig.logged("[rescue] disabled /etc/systemd/system/xochitl.service.d/zz-tovikan.conf")) << log;
  EXPECT_TRUE(rig.logged("[rescue] disabled /tmp/veyra-rescue-root/etc/systemd/system/xochitl.service.d/zz-veyra.conf"))
      << log;
  EXPECT_TRUE(rig.logged("[rescue] disabled /tmp/veyra-rescue-inactive/etc/systemd/system/xochitl.service.d/zz-tovikan.conf"))
      << log;
  EXPECT_TRUE(rig.logged("[rescue] other slot (/dev/mmcblk0p2) done")) << log;
  EXPECT_TRUE(rig.logged("[rescue] fuse tripped and injection removed")) << log;
  EXPECT_EQ(rig.lines().back(), "✓ Emergency repair done") << log;

  // The tablet reaches its stock interface by itself: one xochitl, running past
  // the loop's verdict, started without the drop-ins (restarted inside the
  // repaired boot, or started by the boot after it).
  std::string pid;
  bool stable = false;
  for (int i = 0; i < 60 && !stable; ++i) {
    std::this_thread::sleep_for(2s);
    std::string a = sim.exec("systemctl is-active xochitl; systemctl show -p MainPID --value xochitl");
    if (!a.starts_with("active\n")) {
      pid.clear();
      continue;
    }
    std::string p = a.substr(7);
    if (pid.empty() || p != pid) {
      pid = p;
      std::this_thread::sleep_for(23s);  // longer than the loop's window
      continue;
    }
    stable = true;
  }
  ASSERT_TRUE(stable) << log << "\n"
                      << sim.exec("journalctl --list-boots --no-pager; journalctl -b 0 -o short-monotonic --no-pager | tail -n 60");
  int rc = 0;
  std::string fuse = sim.exec("cat /home/root/tovikan/.fuse_tripped", &rc);
  ASSERT_EQ(rc, 0) << fuse;
  ASSERT_TRUE(fuse.starts_with("rescue@")) << fuse;
  std::string ts = fuse.substr(7, 15);
  ASSERT_TRUE(std::all_of(ts.begin(), ts.end(), [](char c) { return std::isdigit(c) || c == '-'; }) && ts[8] == '-')
      << fuse;
  EXPECT_EQ(sim.exec("grep -c XOCHITL_SIM /proc/$(systemctl show -p MainPID --value xochitl)/environ || true"), "0\n");

  std::string want = "zz-tovikan.conf.rescue-20200101-000000 zz-tovikan.conf.rescue-" + ts + " zz-veyra.conf.rescue-" + ts + " ";
  EXPECT_EQ(sim.exec(kListSlots), "/dev/mmcblk0p2: " + want + "\n/dev/mmcblk0p3: " + want + "\n");
  std::string bk = "/home/root/tovik-rescue/" + ts + "/extensions.d";
  EXPECT_TRUE(rig.logged("[rescue] xovi extensions moved to " + bk)) << log;
  EXPECT_EQ(sim.exec("ls -A /home/root/tovikan/active; ls -A /home/root/xovi/extensions.d"), "");
  EXPECT_EQ(sim.exec("ls -A " + bk), "appload.so\nqt-resource-rebuilder.so\n");
  // other extensions' patches, the hash table and the user's notes stay
  EXPECT_EQ(sim.exec("ls /home/root/xovi/exthome/qt-resource-rebuilder; cat /home/root/.local/share/remarkable/xochitl/n1.rm"),
            "chess\nhashtab\nnote\n");
}

// A tablet whose `mount` takes its time before binding the root file system: the
// window between the rename of the drop-ins in /etc and in the ext4 layer
// underneath, where a cancel or a lost link once left the next boot looping.
const char* kSlowBind = R"SH(
set -e
# The running boot's /etc carries them too (its memory layer).
d=/etc/systemd/system/xochitl.service.d
mkdir -p $d
printf '[Service]\nEnvironment="XOCHITL_SIM=fail"\n' > $d/zz-tovikan.conf
printf '[Service]\nEnvironment="QML2_IMPORT_PATH=/home/root/tovikan/veyra"\n' > $d/zz-veyra.conf
mkdir -p /usr/local/sbin
cat > /usr/local/sbin/mount <<'EOF2'
#!/bin/sh
case " $* " in *" --bind "*) sleep 8 ;; esac
exec /usr/bin/mount "$@"
EOF2
chmod 755 /usr/local/sbin/mount
)SH";

bool activeDropinLeft(const std::string& slots) {
  return slots.find(" zz-tovikan.conf ") != std::string::npos || slots.find(" zz-veyra.conf ") != std::string::npos;
}

TEST(EmergencyRepair, CancelBetweenTheLayersStillDisablesEveryCopy) {
  SimTablet sim;
  START_TABLET(sim, "rcx", "--profile rmpp");
  TABLET_OK(sim, kPlantLoop);
  TABLET_OK(sim, kSlowBind);
  Rig rig;
  auto repair = std::async(std::launch::async, [&] { return rig.app->EmergencyRepair(sim.addr(), sim.password()); });
  bool between = false;
  for (int i = 0; i < 1200 && !between; ++i) {
    std::this_thread::sleep_for(100ms);
    between = rig.logged("[rescue] disabled /etc/systemd/system/xochitl.service.d/zz-veyra.conf");
  }
  ASSERT_TRUE(between) << rig.logText();
  rig.app->Cancel();
  auto st = repair.get();
  ASSERT_FALSE(st);
  // The report says what the tablet does, not that nothing happened.
  EXPECT_TRUE(st.error().text().starts_with("cancelled; ")) << st.error().text();
  EXPECT_NE(st.error().text().find("finishes the repair by itself"), std::string::npos) << st.error().text();
  // The tablet carries on by itself: both slots' root file systems lose their
  // active drop-ins (bounded wait; the slowed binds take 8 s each).
  std::string slots;
  for (int i = 0; i < 90; ++i) {
    std::this_thread::sleep_for(1s);
    slots = sim.exec(kListSlots);
    if (!activeDropinLeft(slots)) break;
  }
  EXPECT_FALSE(activeDropinLeft(slots)) << slots << "\n" << rig.logText();
  // The job goes on after the drop-ins (daemon-reload, xochitl's start): its
  // result is there once it has ended (bounded wait).
  for (int i = 0; i < 60 && sim.exec("test -f /run/veyra-jobs/rescue/rc && echo end") != "end\n"; ++i)
    std::this_thread::sleep_for(1s);
  EXPECT_EQ(sim.exec("cat /run/veyra-jobs/rescue/outcome /run/veyra-jobs/rescue/rc"), "stock\n0\n");
}

TEST(EmergencyRepair, ARootFileSystemThatStaysReadOnlyIsNotReportedDone) {
  SimTablet sim;
  START_TABLET(sim, "rro", "--profile rmpp");
  TABLET_OK(sim, kPlantLoop);
  // The remount of / to read-write fails, as on a tablet whose root file system
  // went read-only after an error.
  TABLET_OK(sim, R"SH(
set -e
d=/etc/systemd/system/xochitl.service.d
mkdir -p $d
printf '[Service]\nEnvironment="XOCHITL_SIM=fail"\n' > $d/zz-tovikan.conf
mkdir -p /usr/local/sbin
cat > /usr/local/sbin/mount <<'EOF2'
#!/bin/sh
if [ "$*" = "-o remount,rw /" ]; then echo "mount: /: cannot remount read-write" >&2; exit 32; fi
exec /usr/bin/mount "$@"
EOF2
chmod 755 /usr/local/sbin/mount
# systemd's journal writes on / and would keep it busy: into memory with it first
journalctl --relinquish-var
/usr/bin/mount -o remount,ro /
)SH");
  Rig rig;
  auto st = rig.app->EmergencyRepair(sim.addr(), sim.password());
  std::string log = rig.logText();
  ASSERT_FALSE(st) << log;
  EXPECT_TRUE(rig.logged("[rescue] disabled /etc/systemd/system/xochitl.service.d/zz-tovikan.conf")) << log;
  EXPECT_TRUE(rig.logged(
      "[rescue] could not disable /tmp/veyra-rescue-root/etc/systemd/system/xochitl.service.d/zz-tovikan.conf"))
      << log;
  EXPECT_TRUE(rig.logged("[rescue] Not finished: a drop-in could not be disabled")) << log;
  EXPECT_FALSE(rig.logged("[rescue] Done.")) << log;
  EXPECT_TRUE(rig.logged("✗ Emergency repair failed: ")) << log;
  EXPECT_FALSE(rig.logged("✓ Emergency repair done")) << log;
  sim.exec("/usr/bin/mount -o remount,rw /");
}

TEST(EmergencyRepair, AndroidModeIsLeftAlone) {
  SimTablet sim;
  START_TABLET(sim, "andr", "--profile rmppm --android");
  Rig rig;
  auto st = rig.app->EmergencyRepair(sim.addr(), sim.password());
  ASSERT_TRUE(st) << st.error().text() << "\n" << rig.logText();
  EXPECT_TRUE(rig.logged("[rescue] Not the reMarkable system (Android mode?), nothing to do")) << rig.logText();
  EXPECT_EQ(rig.lines().back(), "✓ Emergency repair done");
}

TEST(EmergencyRepair, PasswordRefusalsAndKeyOnlyDials) {
  SimTablet sim;
  START_TABLET(sim, "pw", "--profile rmpp");
  {
    // a typed password refused three times ends the repair with the refusal
    Rig rig;
    auto st = rig.app->EmergencyRepair(sim.addr(), "wrong-password");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(core::ErrorKind::BadPassword)) << st.error().text();
    EXPECT_EQ(rig.lines().back(), "✗ Emergency repair: " + st.error().text());
  }
  {
    // keys only: every refusal is one more failed attempt, never the end
    app::RepairTimings t;
    t.rescueDeadline = 8s;
    t.rescuePause = 100ms;
    t.rescueProgressEvery = 4;
    Rig rig(t);
    fs::path keyDir = rig.dir / "other-key";
    auto key = sshx::LoadOrCreateAppKey(keyDir.string());
    ASSERT_TRUE(key) << key.error().text();
    sshx::SetExtraSigners({(*key)->signer});
    auto st = rig.app->EmergencyRepair(sim.addr(), "");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("could not reach the device within 15 minutes")) << st.error().text();
    std::string log = rig.logText();
    EXPECT_NE(log.find("Still waiting for the device (attempt 4): " + sshx::KeyRefusedError().text()), std::string::npos)
        << log;
    EXPECT_NE(log.find("Still waiting for the device (attempt 8): "), std::string::npos) << log;
  }
}

// A recorded key that the tablet does not show: the user is asked once, after
// the attempt, and a slow answer does not cost the repair its login.
TEST(EmergencyRepair, ChangedHostKeyIsAskedOnceBetweenAttempts) {
  SimTablet sim;
  START_TABLET(sim, "hk", "--profile rmppm --android");
  for (bool trust : {true, false}) {
    app::RepairTimings t;
    t.rescueAttempt = 2s;
    Rig rig(t);
    auto other = sshx::LoadOrCreateAppKey((rig.dir / "k").string());
    ASSERT_TRUE(other);
    std::string pub = (*other)->Public();
    pub = pub.substr(0, pub.rfind(' '));
    fs::create_directories(rig.dir / "veyra-assistant");
    std::ofstream(rig.dir / "veyra-assistant" / "known_hosts") << sim.addr() << " " << pub << "\n";
    rig.shell.answerAfter = 3s;  // longer than one attempt
    rig.shell.answer = trust ? "Trust and connect" : "Refuse";
    auto st = rig.app->EmergencyRepair(sim.addr(), sim.password());
    EXPECT_EQ(rig.shell.questions.size(), 1u) << rig.logText();
    if (trust) {
      ASSERT_TRUE(st) << st.error().text() << "\n" << rig.logText();
      EXPECT_TRUE(rig.logged("Accepted the new host key of " + sim.addr() + ":22")) << rig.logText();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(core::ErrorKind::HostKeyRejected)) << st.error().text();
      EXPECT_EQ(rig.lines().back(), "✗ Emergency repair: " + st.error().text());
    }
  }
}

// ---- diagnostics export

// Secrets where a careless report would show them: the root password in a
// drop-in and in the injection state, and the account file that is never read.
const char* kPlantSecrets = R"SH(
set -e
d=/etc/systemd/system/xochitl.service.d
mkdir -p $d /home/root/tovikan /home/root/.config/remarkable
printf '[Service]\nEnvironment="PASSWORD=%s"\nEnvironment=TOKEN=%s\n' "$1" "$1" > $d/zz-test.conf
printf '{"state": "ok", "password": "%s", "authorization": "Bearer %s"}\n' "$1" "$1" > /home/root/tovikan/inject-status.json
printf '[General]\ndevicetoken=xoconf-marker-7731\n' > /home/root/.config/remarkable/xochitl.conf
)SH";

std::string plantSecrets(const SimTablet& sim) {
  return std::string("set -- ") + simtest::shellWord(sim.password()) + "\n" + kPlantSecrets;
}

struct DiagCase {
  const char *profile, *args, *lang;
  bool ab;
};
void PrintTo(const DiagCase& c, std::ostream* os) { *os << c.profile; }
class DiagnosticsProfile : public ::testing::TestWithParam<DiagCase> {};

TEST_P(DiagnosticsProfile, SavesAMaskedReportWithEverySection) {
  const auto& c = GetParam();
  SimTablet sim;
  START_TABLET(sim, c.profile, c.args);
  TABLET_OK(sim, plantSecrets(sim));
  Rig rig({}, c.lang);
  bool en = std::string(c.lang) == "en";
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  auto r = app::dispatch(*rig.app, "ExportDiagnostics", nlohmann::ordered_json::array());
  ASSERT_TRUE(r) << r.error().text() << "\n" << rig.logText();
  std::string path = r->get<std::string>();

  fs::path p(path);
  EXPECT_EQ(p.parent_path(), fs::path(rig.app->LogDir()));
  EXPECT_TRUE(RE2::FullMatch(p.filename().string(), R"(diagnose-\d{8}-\d{6}\.txt)")) << path;
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string report = readFile(path);
  std::string head = en ? "Diagnostics exported by Veyra Assistant " : "Veyra助手 ";
  std::string tail = en ? "" : " 导出的诊断";
  EXPECT_TRUE(RE2::PartialMatch(report, "^" + RE2::QuoteMeta(head + rig.app->Version() + tail) +
                                            R"( \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)\n\n======== )" +
                                            (en ? "Basics" : "基本") + " ========\n"))
      << report.substr(0, 200);
  // The headings in the user's language; the Chinese ones exactly as they always were.
  const std::vector<std::string> titles =
      en ? std::vector<std::string>{"Basics", "xochitl drop-ins of the current slot", "Veyra services of the current slot",
                                    "Other slot (mounted read-only)", "Injection base / Veyra state", "Services", "Boots",
                                    "Boot 0 (0 = this one): key lines", "Boot 0: end", "This firmware's adaptation log"}
         : std::vector<std::string>{"基本", "当前槽的 xochitl drop-in", "当前槽的Veyra服务", "另一个槽 (只读挂载)",
                                    "底座 / Veyra状态", "服务", "开机记录", "第 0 次开机 (0 = 本次): 关键行",
                                    "第 0 次开机: 结尾", "本次固件适配日志"};
  for (const auto& title : titles)
    EXPECT_NE(report.find("\n======== " + title + " ========\n"), std::string::npos) << title;
  // one boot so far
  EXPECT_EQ(report.find(en ? "Boot -1" : "第 -1 次开机"), std::string::npos);
  EXPECT_TRUE(report.ends_with("\n======== " + titles.back() + " ========\n" + (en ? "none" : "无") + "\n"))
      << report.substr(report.size() - 200);
  std::string other = report.substr(report.find("======== " + titles[3] + " ========\n"));
  if (c.ab)
    EXPECT_TRUE(RE2::PartialMatch(other, en ? "^[^\n]*\nFirmware +20260702000000\nSystem version +3.28.0.130\n"
                                            : "^[^\n]*\n固件 +20260702000000\n系统版本 +3.28.0.130\n"))
        << other.substr(0, 400);
  else
    EXPECT_TRUE(other.starts_with("======== " + titles[3] + " ========\n" +
                                  (en ? "this model has no A/B slots" : "该机型没有 A/B 槽") + "\n"))
        << other.substr(0, 400);
  if (en) EXPECT_FALSE(RE2::PartialMatch(report, "[\\x{4e00}-\\x{9fff}]")) << "Chinese in an English report";
  // the masking kept the keys and took the values; the account file was never read
  EXPECT_NE(report.find("Environment=\"PASSWORD=***\n"), std::string::npos);
  EXPECT_NE(report.find("\"password\": ***, \"authorization\": ***}"), std::string::npos);
  EXPECT_EQ(report.find(sim.password()), std::string::npos);
  EXPECT_EQ(report.find("xoconf-marker-7731"), std::string::npos);
  EXPECT_EQ(sim.exec("ls -d /tmp/veyra-diag-inactive 2>&1 >/dev/null | wc -l"), "1\n");  // removed again

  EXPECT_TRUE(rig.logged(en ? "Collecting diagnostics (read-only, nothing on the device is changed)..."
                            : "正在收集诊断信息 (只读, 不改设备上的任何东西)..."));
  EXPECT_TRUE(rig.logged(en ? "✓ Diagnostics saved: " + path + " — please send this file to the developer"
                            : "✓ 诊断已保存: " + path + " —— 请把这个文件发给开发者"))
      << rig.logText();
  EXPECT_EQ(rig.shell.folders, std::vector<std::string>{rig.app->LogDir()});
  // nothing of the password reached the audit log either
  EXPECT_EQ(readFile(rig.app->logFilePath()).find(sim.password()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Profiles, DiagnosticsProfile,
                         ::testing::Values(DiagCase{"rm2", "--profile rm2", "zh", false},
                                           DiagCase{"rmpp", "--profile rmpp", "en", true},
                                           DiagCase{"rmppm", "--profile rmppm", "en", true}),
                         [](const auto& info) { return std::string(info.param.profile); });

// Both reports mount the other slot "read-only". A plain read-only mount of an
// ext4 whose journal needs recovery replays the journal, writing to the slot;
// the slot's bytes must be the same after each report. The Android diagnosis also
// leaves a slot alone that a process holds open.
TEST(Diagnostics, TheOtherSlotIsReadWithoutWritingToIt) {
  SimTablet sim;
  START_TABLET(sim, "dro", "--profile rmppm");
  // The slot's loop device on this machine, by its device numbers.
  std::string mm = sim.exec("stat -c '%t %T' /dev/mmcblk0p3");
  unsigned major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(mm.c_str(), "%x %x", &major, &minor), 2) << mm;
  std::string dev = simtest::runHost("sed -n 's/^DEVNAME=//p' /sys/dev/block/" + std::to_string(major) + ":" +
                                     std::to_string(minor) + "/uevent");
  while (!dev.empty() && dev.back() == '\n') dev.pop_back();
  ASSERT_FALSE(dev.empty());
  int rc = 0;
  std::string out = simtest::runHost("debugfs -w -R 'feature needs_recovery' /dev/" + dev + " 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  const std::string sum = "md5sum < /dev/mmcblk0p3";
  std::string before = sim.exec(sum);

  Rig rig;
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  auto r = rig.app->ExportDiagnostics();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(readFile(*r).find("======== Other slot (mounted read-only) ========\nFirmware"), std::string::npos) << readFile(*r);
  EXPECT_EQ(sim.exec(sum), before);

  auto diag = rig.app->DiagnoseAndroid();
  ASSERT_TRUE(diag) << diag.error().text();
  EXPECT_NE(diag->find("other_slot (/dev/mmcblk0p3): fw=20260702000000"), std::string::npos) << *diag;
  EXPECT_EQ(sim.exec(sum), before);

  TABLET_OK(sim, "sleep 300 </dev/mmcblk0p3 >/dev/null 2>&1 &");
  diag = rig.app->DiagnoseAndroid();
  ASSERT_TRUE(diag) << diag.error().text();
  EXPECT_NE(diag->find("other_slot (/dev/mmcblk0p3): being written (system update), skipped"), std::string::npos) << *diag;
  EXPECT_EQ(sim.exec("grep -c tovik-diag /proc/mounts"), "0\n");
}

TEST(Diagnostics, BootsBusySlotAndPartialOutput) {
  SimTablet sim;
  START_TABLET(sim, "dg", "--profile rmpp");
  ASSERT_TRUE(sim.reboot());
  Rig rig;
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  {
    // two boots in the journal: sections for 0 and -1 only
    auto r = rig.app->ExportDiagnostics();
    ASSERT_TRUE(r) << r.error().text();
    std::string report = readFile(*r);
    EXPECT_NE(report.find("\n======== Boot -1 (0 = this one): key lines ========\n"), std::string::npos);
    EXPECT_NE(report.find("\n======== Boot -1: end ========\n"), std::string::npos);
    EXPECT_EQ(report.find("Boot -2"), std::string::npos);
    // how the first boot ended, in systemd's words
    EXPECT_NE(report.find("Reached target reboot.target - System Reboot."), std::string::npos) << report;
    fs::remove(*r);
  }
  {
    // a process holding the other slot open (an update writing it): left unmounted
    TABLET_OK(sim, "sleep 300 </dev/mmcblk0p3 >/dev/null 2>&1 &");
    auto r = rig.app->ExportDiagnostics();
    ASSERT_TRUE(r) << r.error().text();
    std::string report = readFile(*r);
    EXPECT_NE(report.find("======== Other slot (mounted read-only) ========\nbeing written (system update), skipped\n"), std::string::npos);
    EXPECT_EQ(sim.exec("grep -c veyra-diag /proc/mounts; ls -d /tmp/veyra-diag-inactive 2>/dev/null | wc -l"), "0\n0\n");
    fs::remove(*r);
  }
  {
    // the journal hangs past the time limit: what came before is saved
    app::RepairTimings t;
    t.diagnostics = 8s;
    Rig rig(t);
    ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
    TABLET_OK(sim, "printf '#!/bin/sh\\nsleep 300\\n' > /tmp/hang; chmod 755 /tmp/hang; mount --bind /tmp/hang /bin/journalctl");
    auto r = rig.app->ExportDiagnostics();
    sim.exec("umount /bin/journalctl");
    ASSERT_TRUE(r) << r.error().text();
    std::string report = readFile(*r);
    EXPECT_NE(report.find("\n======== Services ========\n"), std::string::npos);
    EXPECT_EQ(report.find("This firmware's adaptation log"), std::string::npos);
    EXPECT_TRUE(rig.logged("✓ Diagnostics saved: " + *r)) << rig.logText();
  }
  {
    // the page's cancel button during a hang ends the collection long before its
    // two-minute limit; what came before is still saved
    Rig rig;
    ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
    TABLET_OK(sim, "rm -f /tmp/hang2.on; printf '#!/bin/sh\\n: >/tmp/hang2.on\\nexec sleep 299\\n' > /tmp/hang2; chmod 755 /tmp/hang2; mount --bind /tmp/hang2 /bin/journalctl");
    auto done = std::async(std::launch::async, [&] { return rig.app->ExportDiagnostics(); });
    while (!rig.logged("Collecting diagnostics") && done.wait_for(50ms) != std::future_status::ready) {
    }
    // the services section comes before the journal: the script is inside the hang
    for (int i = 0; i < 600 && sim.exec("test -e /tmp/hang2.on && echo on") != "on\n"; ++i) std::this_thread::sleep_for(50ms);
    auto r0 = app::dispatch(*rig.app, "Cancel", nlohmann::ordered_json::array());
    EXPECT_TRUE(r0);
    bool ended = done.wait_for(30s) == std::future_status::ready;
    sim.exec("umount /bin/journalctl; pkill -f '[s]leep 299'; rm -f /tmp/hang2.on");
    ASSERT_TRUE(ended) << "the export ignored Cancel";
    auto r = done.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(readFile(*r).find("\n======== Services ========\n"), std::string::npos) << readFile(*r) << rig.logText();
  }
}

// ---- panel repair

TEST(PanelRepair, ReportsClearsAndRestarts) {
  SimTablet sim;
  START_TABLET(sim, "pn", "--profile rmpp");
  Rig rig;
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  {
    // no kit files yet: "none", 0, and still a restart
    TABLET_OK(sim, "mkdir -p /home/root/tovikan");
    rig.shell.events.clear();
    auto r = app::dispatch(*rig.app, "RepairPanel", nlohmann::ordered_json::array());
    ASSERT_TRUE(r) << r.error().text() << "\n" << rig.logText();
    EXPECT_TRUE(rig.logged("fuse marker: none  starts within 600s: 0")) << rig.logText();
    EXPECT_TRUE(rig.logged("  ✓ xochitl restarted (PID ")) << rig.logText();
    EXPECT_EQ(rig.lines().back(), "✓ Restore sidebar entry done");
  }
  {
    // a tripped fuse, starts 590 and 610 seconds old (ten seconds either side of the
    // window, as the script reads the clock later, on a busy machine), and an
    // injected xochitl
    TABLET_OK(sim, R"SH(
set -e
R=/home/root/tovikan
now=$(date +%s)
echo "precheck@12345" > $R/.fuse_tripped
printf '%s start\n%s start\nnot-a-time\n' $((now - 590)) $((now - 610)) > $R/.starts
mkdir -p /home/root/xovi $R/bin /etc/systemd/system/xochitl.service.d
cp /usr/lib/x86_64-linux-gnu/libz.so.1 /home/root/xovi/xovi.so
cp /usr/lib/x86_64-linux-gnu/libbz2.so.1.0 $R/bin/ime_hook.so
printf '[Service]\nEnvironment="LD_PRELOAD=/home/root/xovi/xovi.so:/home/root/tovikan/bin/ime_hook.so"\n' > /etc/systemd/system/xochitl.service.d/zz-tovikan.conf
# as the install does after writing a drop-in: systemd reads it only then
systemctl daemon-reload
)SH");
    rig.shell.events.clear();
    auto st = rig.app->RepairPanel();
    ASSERT_TRUE(st) << st.error().text() << "\n" << rig.logText();
    EXPECT_TRUE(rig.logged("fuse marker: precheck@12345  starts within 600s: 1")) << rig.logText();
    EXPECT_TRUE(RE2::PartialMatch(rig.logText(), R"(\n  ✓ xochitl restarted \(PID \d+\), injected: xovi=[1-9]\d* ime_hook=[1-9]\d*\n)"))
        << rig.logText();
    std::string after = sim.exec("ls /home/root/tovikan/.fuse_tripped 2>/dev/null; wc -c < /home/root/tovikan/.starts; "
                                 "cat /home/root/tovikan/.intentional_restart");
    EXPECT_TRUE(RE2::FullMatch(after, R"(0\n\d{10}\n)")) << after;
  }
}

// The usual case for a panel repair: xochitl crashed until systemd gave up (its
// start limit, four starts in ten minutes) and the cause is gone now. systemd
// refuses a plain restart of such a unit; the repair must still bring it back.
TEST(PanelRepair, BringsXochitlBackAfterItsStartLimit) {
  SimTablet sim;
  START_TABLET(sim, "pnl", "--profile rmpp");
  TABLET_OK(sim, "mkdir -p /home/root/tovikan && echo precheck@1 > /home/root/tovikan/.fuse_tripped && "
                 "systemctl stop xochitl && echo 'crash 0' > /run/xochitl-sim && systemctl reset-failed xochitl && "
                 "systemctl start xochitl");
  std::string state;
  for (int i = 0; i < 600 && (state = sim.exec("systemctl is-active xochitl")) != "failed\n"; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(state, "failed\n") << sim.exec("journalctl -u xochitl --no-pager | tail -n 20");
  ASSERT_EQ(sim.exec("journalctl -u xochitl --no-pager | grep -c 'Start request repeated too quickly'"), "1\n");
  TABLET_OK(sim, "rm /run/xochitl-sim");
  Rig rig;
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  rig.shell.events.clear();
  auto st = rig.app->RepairPanel();
  ASSERT_TRUE(st) << st.error().text() << "\n" << rig.logText() << sim.exec("journalctl -u xochitl --no-pager | tail -n 8");
  EXPECT_TRUE(rig.logged("fuse marker: precheck@1  starts within 600s: 0")) << rig.logText();
  EXPECT_TRUE(rig.logged("  ✓ xochitl restarted (PID ")) << rig.logText();
  EXPECT_EQ(rig.lines().back(), "✓ Restore sidebar entry done");
  EXPECT_EQ(sim.exec("systemctl is-active xochitl; ls /home/root/tovikan/.fuse_tripped 2>/dev/null"), "active\n");
}

TEST(PanelRepair, AndroidModeFailsAndChangesNothing) {
  SimTablet sim;
  START_TABLET(sim, "pna", "--profile rmppm --android");
  TABLET_OK(sim, "mkdir -p /home/root/tovikan && echo precheck@1 > /home/root/tovikan/.fuse_tripped");
  Rig rig;
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  rig.shell.events.clear();
  auto st = rig.app->RepairPanel();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "remote command exited with code 1");
  EXPECT_TRUE(rig.logged("Return to the reMarkable system first")) << rig.logText();
  EXPECT_EQ(rig.lines().back(), "✗ Restore sidebar entry failed: remote command exited with code 1");
  EXPECT_EQ(sim.exec("cat /home/root/tovikan/.fuse_tripped; ls /home/root/tovikan"), "precheck@1\n");
}

// ---- uninstall

// An installed tablet as the deployment leaves it (units, links and drop-ins
// written into the lower /etc, seen from the next boot on), with what older
// installs left behind and what the user and other tools own beside it.
const char* kPlantInstalled = R"SH(
set -e
unit() { printf '[Unit]\nDescription=%s\n[Service]\nExecStart=/bin/sleep 100000\n[Install]\nWantedBy=multi-user.target\n' "$1"; }
mkdir -p /tmp/pi; mount --bind / /tmp/pi; mount -o remount,rw,bind /tmp/pi
S=/tmp/pi/etc/systemd/system
mkdir -p $S/multi-user.target.wants $S/reboot.target.wants $S/xochitl.service.d $S/slatehaven.service.d /tmp/pi/etc/udev/rules.d
for u in slatehaven.service tovikan-ime-http.service tovikan-rm2-reenable.service tovikan-reenable.service tovikan-ota-reboot.service tovikan-ime.service; do unit $u > $S/$u; done
printf '[Path]\nPathChanged=/home/root/tovikan/.veyra_version\n' > $S/tovikan-version.path
printf '[Timer]\nOnCalendar=daily\n' > $S/tovikan-ota.timer
ln -s /dev/null $S/tovikan-upload.service
for u in slatehaven.service tovikan-ime-http.service tovikan-version.path tovikan-ota.timer tovikan-reenable.service; do ln -s ../$u $S/multi-user.target.wants/$u; done
ln -s ../tovikan-ota-reboot.service $S/reboot.target.wants/tovikan-ota-reboot.service
printf '[Service]\nEnvironment=VEYRA_STORE=1\n' > $S/slatehaven.service.d/10-store-api.conf
D=$S/xochitl.service.d
for f in zz-tovikan.conf zz-tovikan.conf.bak zz-tovikan.conf.bak-20250101 zz-tovikan.conf.old zz-veyra.conf zz-tovikan.conf.rescue-20250101-000000; do
  printf '[Service]\nEnvironment=FROM=%s\n' $f > $D/$f
done
echo 'ACTION=="add"' > /tmp/pi/etc/udev/rules.d/99-tovikan-ime.rules
for l in zh_CN zh_TW ja ko; do echo veyra > /tmp/pi/usr/share/remarkable/xochitl/translations/reMarkable_$l.qm; done
sync; umount -l /tmp/pi
K=/home/root/tovikan X=/home/root/xovi Q=/home/root/xovi/exthome/qt-resource-rebuilder
mkdir -p $K/bin $K/veyra/shell $K/active $X/extensions.d $X/inactive-extensions $Q/chess $Q/zh_CN /home/root/slatehaven \
  /home/root/.local/opt/tovik-audio/bin /home/root/shims /home/root/.tovik-rime /home/root/.local/share/tovikan/veyra/data \
  /home/root/tovik-rescue/20250101-000000/extensions.d
echo s > $K/bin/ime-server; echo q > $K/veyra/shell/Veyra.qml; : > $K/veyra/.primary; echo 1.0 > $K/.android_version
echo v > /home/root/slatehaven/veyra-server; echo b > /home/root/.local/opt/tovik-audio/bin/bluealsa
echo x > $X/xovi.so; echo x > $X/xochitl-xovi; echo i > $X/inactive-extensions/other.so
for e in qt-resource-rebuilder appload xovi-message-broker librarian; do echo e > $X/extensions.d/$e.so; done
for f in veyra.qmd pinyin_interceptor.qmd zh_CN.rcc hashtab hashtab.fw_version chess/chess.qmd zh_CN/keyboard_layout.json; do echo f > $Q/$f; done
echo s > /home/root/shims/qtfb-shim.so; echo u > /home/root/.tovik-rime/user.yaml
echo d > /home/root/.local/share/tovikan/veyra/data/mine; echo e > /home/root/tovik-rescue/20250101-000000/extensions.d/old.so
sync
)SH";

// What the uninstall must leave behind, and nothing else of the kit.
const char* kListInstalled = R"SH(
mkdir -p /tmp/pl; mount --bind / /tmp/pl
for S in /etc/systemd/system /tmp/pl/etc/systemd/system; do
  echo "$S: $(cd $S && find . -path ./dropbear -prune -o -print | grep -i -e tovik -e slatehaven -e veyra -e xochitl | sort | tr '\n' ' ')"
done
umount /tmp/pl; rmdir /tmp/pl
for d in /etc/udev/rules.d /etc/dbus-1/system.d /usr/share/remarkable/xochitl/translations; do
  echo "$d: $(ls -A $d 2>&1 | tr '\n' ' ')"
done
cd /home/root && find . -path ./.ssh -prune -o -type f -print | LC_ALL=C sort | tr '\n' ' '; echo
)SH";

TEST(Uninstall, RemovesTheKitFromBothLayersAndKeepsTheRest) {
  SimTablet sim;
  START_TABLET(sim, "un", "--profile rmpp");
  TABLET_OK(sim, kPlantInstalled);
  ASSERT_TRUE(sim.reboot());
  TABLET_OK(sim, "mkdir -p /etc/dbus-1/system.d && echo p > /etc/dbus-1/system.d/bluealsa.conf; "
                 "systemctl start slatehaven tovikan-ime-http");
  Rig rig;
  auto before = rig.app->Connect(sim.addr(), sim.password(), false);
  ASSERT_TRUE(before) << before.error().text();
  ASSERT_TRUE(before->TovikInstalled && before->VeyraInstalled && before->VeyraActive);
  ASSERT_EQ(before->AndroidVersion, "1.0");

  for (int run = 1; run <= 2; ++run) {
    rig.shell.events.clear();
    auto r = app::dispatch(*rig.app, "UninstallVeyra", nlohmann::ordered_json::array());
    ASSERT_TRUE(r) << r.error().text() << "\n" << rig.logText();
    auto lines = rig.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "===== Uninstall Veyra started =====");
    EXPECT_EQ(lines[lines.size() - 2], "Uninstall complete") << run;
    EXPECT_EQ(lines.back(), "✓ Uninstall Veyra done");
  }
  EXPECT_EQ(sim.exec(kListInstalled),
            "/etc/systemd/system: ./xochitl.service.d ./xochitl.service.d/zz-tovikan.conf.rescue-20250101-000000 \n"
            "/tmp/pl/etc/systemd/system: ./xochitl.service.d ./xochitl.service.d/zz-tovikan.conf.rescue-20250101-000000 \n"
            "/etc/udev/rules.d: \n/etc/dbus-1/system.d: \n/usr/share/remarkable/xochitl/translations: \n"
            "./.local/share/tovikan/veyra/data/mine ./.tovik-rime/user.yaml "
            "./shims/qtfb-shim.so ./tovik-rescue/20250101-000000/extensions.d/old.so "
            "./xovi/extensions.d/appload.so ./xovi/extensions.d/qt-resource-rebuilder.so "
            "./xovi/exthome/qt-resource-rebuilder/chess/chess.qmd ./xovi/exthome/qt-resource-rebuilder/hashtab "
            "./xovi/exthome/qt-resource-rebuilder/hashtab.fw_version ./xovi/inactive-extensions/other.so "
            "./xovi/xochitl-xovi ./xovi/xovi.so \n");
  EXPECT_EQ(sim.exec("systemctl is-active slatehaven tovikan-ime-http"), "inactive\ninactive\n");

  auto after = rig.app->Probe();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(after->TovikInstalled);
  EXPECT_FALSE(after->VeyraInstalled);
  EXPECT_FALSE(after->VeyraActive);
  EXPECT_EQ(after->AndroidVersion, "");

  // the next start is the stock one, with no drop-in of ours
  ASSERT_TRUE(sim.reboot());
  std::string state;
  for (int i = 0; i < 30 && state != "active\n"; ++i) {
    std::this_thread::sleep_for(1s);
    state = sim.exec("systemctl is-active xochitl");
  }
  EXPECT_EQ(state, "active\n");
  EXPECT_EQ(sim.exec("grep -c FROM= /proc/$(systemctl show -p MainPID --value xochitl)/environ || true"), "0\n");
}

// After a real install from a factory bundle: nothing of the kit is left in
// either layer, xovi and the hash table stay, the next start is stock.
TEST(Uninstall, AfterARealInstall) {
  SimTablet sim;
  START_TABLET(sim, "ri", "--profile rmpp");
  int rc = 0;
  char tmpl[] = "/tmp/veyra-repair-bundles-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string out = simtest::runHost(std::string(VEYRA_SOURCE_DIR) + "/tests/sim/factory veyra " + dir + " --variant ok 2>&1", &rc);
  ASSERT_EQ(rc, 0) << out;
  std::string bundle(core::trimSpace(out));
  bundle = bundle.substr(bundle.rfind('\n') == std::string::npos ? 0 : bundle.rfind('\n') + 1);
  Rig rig;
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  ASSERT_TRUE(rig.app->OpenBundle(bundle));
  auto installed = rig.app->RunVeyra();
  fs::remove_all(dir);
  ASSERT_TRUE(installed) << installed.error().text() << "\n" << rig.logText();
  TABLET_OK(sim, "mkdir -p /home/root/.local/share/remarkable/xochitl && echo note > /home/root/.local/share/remarkable/xochitl/n1.rm");
  // An update that lost its guard half-way (a power cut before any boot): its
  // record says running; the uninstall undoes it first, then removes the record
  // and the boot unit with the rest.
  TABLET_OK(sim, "JOB_LEASE=600 bash /home/root/.veyra-job/job.sh begin >/dev/null && "
                 "kill $(cat /home/root/.veyra-job/guard.pid) && grep -q state=running /home/root/.veyra-job/veyra.state");

  for (int run = 1; run <= 2; ++run) {
    rig.shell.events.clear();
    ASSERT_TRUE(rig.app->UninstallVeyra()) << rig.logText();
    auto lines = rig.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Uninstall complete") << run;
    EXPECT_EQ(lines.back(), "✓ Uninstall Veyra done");
  }
  EXPECT_EQ(sim.exec(R"SH(mkdir -p /tmp/pl; mount --bind / /tmp/pl
for S in /etc/systemd/system /tmp/pl/etc/systemd/system; do
  (cd $S && find . | grep -i -e tovik -e slatehaven -e veyra)
done
umount /tmp/pl; rmdir /tmp/pl
ls -d /home/root/tovikan /home/root/slatehaven /home/root/.local/opt/tovik-audio /home/root/.veyra-job 2>/dev/null
ls /usr/share/remarkable/xochitl/translations
cd /home/root/xovi/exthome/qt-resource-rebuilder && ls *.qmd zh_CN.rcc zh_CN 2>/dev/null
ls /home/root/xovi/extensions.d | grep -e broker -e librarian
true)SH"),
            "");
  EXPECT_EQ(sim.exec("ls /home/root/xovi/exthome/qt-resource-rebuilder/hashtab /home/root/xovi/xovi.so "
                     "/home/root/xovi/extensions.d/qt-resource-rebuilder.so /home/root/.local/share/remarkable/xochitl/n1.rm"),
            "/home/root/.local/share/remarkable/xochitl/n1.rm\n/home/root/xovi/extensions.d/qt-resource-rebuilder.so\n"
            "/home/root/xovi/exthome/qt-resource-rebuilder/hashtab\n/home/root/xovi/xovi.so\n");
  auto after = rig.app->Probe();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(after->TovikInstalled);
  EXPECT_FALSE(after->VeyraInstalled);
  EXPECT_TRUE(after->HaveXovi);

  ASSERT_TRUE(sim.reboot());
  std::string state;
  for (int i = 0; i < 30 && state != "active\n"; ++i) {
    std::this_thread::sleep_for(1s);
    state = sim.exec("systemctl is-active xochitl");
  }
  ASSERT_EQ(state, "active\n");
  EXPECT_EQ(sim.exec("grep -c -e xovi -e ime_hook /proc/$(systemctl show -p MainPID --value xochitl)/maps || true"), "0\n");
}

}  // namespace

// The journal on the tablet keeps the last run's result. A request whose worker
// never started (a Cancel before it began) must not report that earlier result
// as its own; one that ran reads its own.
TEST(JobFrame, ReadsOnlyTheResultOfItsOwnRun) {
  SimTablet sim;
  START_TABLET(sim, "jf", "--profile rm2");
  Rig rig;
  auto [dctx, dcancel] = core::Context::withTimeout(core::Context::background(), 60s);
  auto c = sshx::Client::Dial(dctx, sim.addr(), sim.password());
  dcancel();
  ASSERT_TRUE(c) << c.error().text();
  const std::string body = "echo done > \"$VEYRA_JOB_DIR/outcome\"; echo working";
  repair::Job job{"frame-own-run", body, {}, "自行做完", "finishes by itself"};
  ASSERT_TRUE(repair::runJob(core::Context::background(), **c, job));
  EXPECT_EQ(sim.exec("cat /run/veyra-jobs/frame-own-run/rc /run/veyra-jobs/frame-own-run/outcome"), "0\ndone\n");

  auto [cctx, ccancel] = core::Context::withCancel(core::Context::background());
  ccancel();
  auto st = repair::runJob(cctx, **c, job);
  ASSERT_FALSE(st) << "an earlier run's result taken for this one";
  EXPECT_TRUE(st.error().isCancellation()) << st.error().text();
  EXPECT_EQ(st.error().text().find("already"), std::string::npos) << st.error().text();
}
