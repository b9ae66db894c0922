// Single-slot Android on the simulated Paper Pro Move, through App as the page
// calls it: plan, install (twice), reboot, start Android, APKs, diagnosis, return,
// reset, uninstall; and the failures that must leave the tablet starting its
// reMarkable system. Needs root; skips with the reason otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "android/android.h"
#include "app/app.h"
#include "app/bindings.h"
#include "fake_shell.h"
#include "i18n/i18n.h"
#include "factory.h"
#include "sim_tablet.h"
#include "sshx/client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using simtest::SimTablet;

namespace {

const std::string kHome = simtest::privateHome("android");

struct Rig {
  fs::path dir;
  apptest::FakeShell shell;  // answerAfter: a user who reads the question first
  std::unique_ptr<app::App> app;
  core::CancelFn cancelApp;
  Rig() {
    char tmpl[] = "/tmp/veyra-android-test-XXXXXX";
    dir = mkdtemp(tmpl);
    app::Options o;
    o.baseDir = dir.string();
    o.timings.reconnectWait = 3s;
    o.timings.reconnectAttempts = 20;
    app = std::make_unique<app::App>(shell, o);
    auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
    cancelApp = cancel;
    app->startup(ctx);
    app->setAndroidWaits(1s, 15min);
    i18n::Set("en");
    shell.answer = "Trust and connect";
  }
  ~Rig() {
    app->shutdown();
    cancelApp();
    fs::remove_all(dir);
    i18n::Set("zh");
  }
  // Log messages without their time stamps, from line `from` on.
  std::vector<std::string> messages(size_t from = 0) {
    std::vector<std::string> out;
    auto lines = shell.logLines();
    for (size_t i = from; i < lines.size(); ++i) out.push_back(lines[i].size() > 10 ? lines[i].substr(10) : lines[i]);
    return out;
  }
  size_t mark() { return shell.logLines().size(); }
};

bool has(const std::vector<std::string>& lines, std::string_view text) {
  for (auto& l : lines)
    if (l == text) return true;
  return false;
}
bool hasPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  for (auto& l : lines)
    if (l.starts_with(prefix)) return true;
  return false;
}
std::vector<std::string> withPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}
std::string dump(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

using androidtest::factoryBundle;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Polls the tablet (bounded) until its PID 1 has the name, or not, as asked.
bool waitForPid1(const SimTablet& sim, bool systemd, std::chrono::seconds limit = 180s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int rc = 0;
    std::string c = trimmed(sim.exec("cat /proc/1/comm; [ -d /android ] && echo A", &rc));
    if (rc == 0 && (systemd ? c.starts_with("systemd") : (!c.starts_with("systemd") && c.ends_with("A")))) {
      // SSH answers a moment after PID 1 is up.
      std::this_thread::sleep_for(2s);
      return true;
    }
    std::this_thread::sleep_for(1s);
  }
  return false;
}

#define START_MOVE(sim, tag) \
  START_SIM_TABLET(sim, simtest::tabletName("an", tag), "--profile rmppm --reboot-down 1")

// Facts of an installed tablet, one per line, checked as a whole.
const char* kInstalledFacts = R"SH(
S=/home/root/android-system
echo "kernel_link=$(readlink /boot/fitImage.ahab)"
echo "android_kernel=$([ -f /boot/fitImage.ahab-android ] && echo yes)"
echo "modules=$([ -f /lib/modules/6.12.49+git+f21cbcc9ed9a/modules.dep ] && echo yes) $(find /lib/modules/6.12.49+git+f21cbcc9ed9a -name '*.ko' | wc -l)"
for b in rm-android-init-ss rm-touch-relay rm-epd-bridge rm-native-controls rm-wifi-config; do echo "$b=$(stat -c %a /usr/bin/$b)"; done
echo "propset=$(stat -c %a /home/root/propset)"
echo "udhcpd=$(cat /etc/zarivozez/udhcpd-usb.conf /etc/zarivozez/udhcpd-usb1.conf | wc -l)"
echo "revert=$(grep -c 'fitImage.ahab-6.12.20+git+5b9b3a1c0d2e' /etc/systemd/system/android-kernel-revert.service) $(readlink /etc/systemd/system/sysinit.target.wants/android-kernel-revert.service)"
echo "mounts=$(stat -c %a /android /android-data | tr '\n' ' ')"
echo "data=$(stat -c %a /home/root/native-android-data-v1) $(cut -d' ' -f1,3 /home/root/native-android-data-v1/.paper-expanded-data-v1)"
echo "system=$([ -x $S/system/bin/init ] && echo yes)"
echo "init=$(grep -c boot-android-mode /sbin/init) $(grep -c @STOCK_KERNEL@ /sbin/init) $(stat -c %a /sbin/init) backup=$(readlink /sbin/init.systemd-orig)"
echo "launcher=$(stat -c %a /home/root/boot-android.sh)"
echo "version=$(cat /home/root/tovikan/.android_version)"
echo "stage=$([ -e /home/root/.tovik-android-stage ] && echo left || echo gone)"
echo "tuning=$(grep -c put_verified $S/system/bin/paper-tuning.sh) $(grep -c 'chmod 666 /dev/ashmem' $S/system/bin/paper-tuning.sh) $(grep -c '/generate_204$' $S/system/bin/paper-tuning.sh)"
echo "memfd=$(grep -c '^# \[ -c /dev/ashmem \] || setprop sys.use_memfd 1' $S/vendor/bin/post-fs-data.redroid.sh) $(grep -c '^\[ -c /dev/ashmem' $S/vendor/bin/post-fs-data.redroid.sh)"
echo "nomedia=$([ -e /home/root/.nomedia ] && echo yes)"
echo "touchheal=$(stat -c %a $S/system/bin/paper-touchheal.sh $S/system/etc/init/paper-touchheal.rc | tr '\n' ' ')"
sh -n $S/system/bin/paper-tuning.sh && echo "tuning_syntax=ok"
)SH";

const char* kInstalledExpected = R"(kernel_link=fitImage.ahab-6.12.20+git+5b9b3a1c0d2e
android_kernel=yes
modules=yes 2
rm-android-init-ss=755
rm-touch-relay=755
rm-epd-bridge=755
rm-native-controls=755
rm-wifi-config=755
propset=755
udhcpd=8
revert=1 /etc/systemd/system/android-kernel-revert.service
mounts=755 755 
data=771 provisioned tovik-desktop
system=yes
init=3 0 755 backup=../lib/systemd/systemd
launcher=755
version=v0.9.0
stage=gone
tuning=4 1 3
memfd=1 0
nomedia=yes
touchheal=755 644 
tuning_syntax=ok
)";

// What a second install must leave exactly as the first one did.
const char* kKeptFacts =
    "md5sum /home/root/android-system/system/bin/paper-tuning.sh "
    "/home/root/android-system/vendor/bin/post-fs-data.redroid.sh "
    "/home/root/native-android-data-v1/.paper-expanded-data-v1; readlink /sbin/init.systemd-orig; "
    "stat -c %i /home/root/android-system/system/bin/init";

TEST(AndroidOnTheMove, InstallBootApksReturnResetUninstall) {
  SimTablet sim;
  START_MOVE(sim, "life");
  Rig rig;
  std::string bundlePath = factoryBundle(rig.dir / "b");
  ASSERT_FALSE(bundlePath.empty());
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  ASSERT_TRUE(rig.app->OpenBundle(bundlePath));

  auto plan = rig.app->PlanAndroid(false);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ((*plan)["blockers"], nlohmann::ordered_json::array()) << plan->dump();
  EXPECT_EQ((*plan)["files"].size(), 14u);
  EXPECT_FALSE((*plan)["systemPresent"].get<bool>());

  // ---- first install
  // The first install in Chinese, the second in English: the tablet's lines
  // follow the desktop's language.
  size_t m = rig.mark();
  i18n::Set("zh");
  auto st = rig.app->RunAndroid(false);
  i18n::Set("en");
  auto log1 = rig.messages(m);
  ASSERT_TRUE(st) << st.error().text() << "\n" << dump(log1);
  EXPECT_EQ(sim.exec(kInstalledFacts), kInstalledExpected);
  for (auto step : {"  → 1/8 内核", "  → 2/8 内核模块", "  → 6/8 Android 系统 (/home/root/android-system)", "    已解包",
                    "  → 6b/8 Android 系统内的两处修补 (幂等)", "  → 8/8 启动器与自检"})
    EXPECT_TRUE(has(log1, step)) << step << "\n" << dump(log1);
  EXPECT_TRUE(hasPrefix(log1, "上传 Android 文件到 /home/root/.tovik-android-stage (")) << dump(log1);
  EXPECT_TRUE(hasPrefix(log1, "    /lib/modules/6.12.49+git+f21cbcc9ed9a: 2 个模块, ashmem=1")) << dump(log1);
  EXPECT_TRUE(hasPrefix(log1, "  ✓ 单槽 Android 安装完成 (本槽 /dev/mmcblk0p2, 出厂链接仍指向 fitImage.ahab-6.12.20"))
      << dump(log1);
  auto summary1 = withPrefix(log1, "    paper-tuning");
  auto summary2 = withPrefix(log1, "    post-fs-data");
  auto summary3 = withPrefix(log1, "    媒体库");
  EXPECT_EQ(summary1, std::vector<std::string>{"    paper-tuning 亮屏加固: 4 处"});
  EXPECT_EQ(summary2, std::vector<std::string>{"    post-fs-data 自愈: 1 处已关; paper-tuning chmod: 1"});
  EXPECT_EQ(summary3, std::vector<std::string>{"    媒体库跳过标记: 有; 触摸自愈: 已装"});
  std::string kept = sim.exec(kKeptFacts);

  // ---- second install: the system stays, the patches are not applied again
  m = rig.mark();
  st = rig.app->RunAndroid(false);
  auto log2 = rig.messages(m);
  ASSERT_TRUE(st) << st.error().text() << "\n" << dump(log2);
  EXPECT_TRUE(has(log2, "    the bundle has no system package; the one on the device stays in use")) << dump(log2);
  for (auto step : {"  → 1/8 kernel", "  → 6b/8 fixes inside the Android system (repeatable)",
                    "  → 8/8 launcher and self-check"})
    EXPECT_TRUE(has(log2, step)) << step << "\n" << dump(log2);
  EXPECT_TRUE(hasPrefix(log2, "Uploading the Android files to /home/root/.tovik-android-stage (")) << dump(log2);
  EXPECT_TRUE(hasPrefix(log2, "  ✓ Single-slot Android installed (this slot /dev/mmcblk0p2; the stock link still points at "
                              "fitImage.ahab-6.12.20"))
      << dump(log2);
  EXPECT_EQ(sim.exec(kKeptFacts), kept);
  // The same counts as the first time: nothing applied twice.
  EXPECT_EQ(withPrefix(log2, "    paper-tuning"),
            std::vector<std::string>{"    paper-tuning screen-on hardening: 4 places"});
  EXPECT_EQ(withPrefix(log2, "    post-fs-data"),
            std::vector<std::string>{"    post-fs-data self-heal: 1 turned off; paper-tuning chmod: 1"});
  EXPECT_EQ(withPrefix(log2, "    media scan"),
            std::vector<std::string>{"    media scan skip marker: yes; touch self-heal: installed"});
  EXPECT_EQ(sim.exec(kInstalledFacts), kInstalledExpected);

  // ---- the /etc files live in the root file system: a reboot keeps them
  ASSERT_TRUE(sim.reboot());
  EXPECT_EQ(sim.exec("cat /proc/1/comm; ls /etc/zarivozez; readlink /etc/systemd/system/sysinit.target.wants/"
                     "android-kernel-revert.service; readlink /boot/fitImage.ahab"),
            "systemd\nstock-kernel\nudhcpd-usb.conf\nudhcpd-usb1.conf\n/etc/systemd/system/android-kernel-revert.service\n"
            "fitImage.ahab-6.12.20+git+5b9b3a1c0d2e\n");

  // ---- diagnosis in the reMarkable system (reconnects first)
  auto diag = rig.app->DiagnoseAndroid();
  ASSERT_TRUE(diag) << diag.error().text();
  for (auto part : {"== Basics ==", "pid1=systemd", "kernel_link=fitImage.ahab-6.12.20+git+5b9b3a1c0d2e", "flag=absent",
                    "init_wrapper=3", "ashmem=1", "system=ok", "data_sentinel=ok", "udhcpd=ok",
                    "== Both slots (A and B may both have Android, and different firmware) ==",
                    "other_slot (/dev/mmcblk0p3): fw=20260702000000", "(the reMarkable system is running)",
                    "== boot-android.sh --check ==\nready",
                    "(no kernel log; the assistant turns its collection on before the next start of Android)",
                    // No Veyra here, so no panel button to warn about.
                    "veyra_server_launcher=Veyra is not installed (no panel Android button)"})
    EXPECT_NE(diag->find(part), std::string::npos) << part << "\n" << *diag;
  EXPECT_EQ(diag->find("switches slots"), std::string::npos) << *diag;
  int files = 0;
  for (auto& e : fs::directory_iterator(rig.app->LogDir())) {
    auto name = e.path().filename().string();
    if (!name.starts_with("android-diag-")) continue;
    ++files;
    EXPECT_EQ(name.size(), std::string("android-diag-20260101-000000.txt").size()) << name;
    std::ifstream f(e.path());
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text, *diag);
    struct stat sb{};
    ASSERT_EQ(stat(e.path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    EXPECT_TRUE(hasPrefix(rig.messages(), "Android boot diagnostics saved: " + e.path().string()));
  }
  EXPECT_EQ(files, 1);

  // ---- reset data
  ASSERT_TRUE(rig.app->ResetAndroidData());
  EXPECT_EQ(trimmed(sim.exec("cut -d' ' -f1,3,4 /home/root/native-android-data-v1/.paper-expanded-data-v1; "
                             "stat -c %a /home/root/native-android-data-v1; ls -d /home/root/native-android-data-v1.old")),
            "provisioned tovik-desktop reset\n771\nls: /home/root/native-android-data-v1.old: No such file or directory");

  // ---- into Android; the next task reconnects and asks once about Android's own key
  m = rig.mark();
  st = rig.app->BootAndroid();
  ASSERT_TRUE(st) << st.error().text() << "\n" << dump(rig.messages(m));
  EXPECT_TRUE(has(rig.messages(m), "Asked the tablet to restart into Android (about 1-3 minutes)"));
  ASSERT_TRUE(waitForPid1(sim, false));

  fs::path apks = rig.dir / "apks";
  fs::create_directories(apks);
  std::string good = "it's a \"quoted\" app.apk", bad = "not an apk $(touch x).apk";
  std::ofstream(apks / good) << std::string("PK\x03\x04", 4) << "zip body";
  std::ofstream(apks / bad) << "plain text";
  rig.shell.answerAfter = 31s;
  size_t questionsBefore = rig.shell.questions.size();
  m = rig.mark();
  st = rig.app->InstallAPKs({(apks / good).string(), (apks / bad).string()});
  auto apkLog = rig.messages(m);
  // One of the two did not install: the task fails and names it with pm's reason.
  ASSERT_FALSE(st) << dump(apkLog);
  EXPECT_EQ(st.error().text(), "1 of 2 APKs not installed: " + bad + " (INSTALL_PARSE_FAILED_NOT_APK)");
  EXPECT_EQ(apkLog.back(), "✗ Install 2 APKs failed: " + st.error().text()) << dump(apkLog);
  rig.shell.answerAfter = 0ms;
  EXPECT_EQ(rig.shell.questions.size(), questionsBefore + 1);
  for (auto line : {"Uploaded " + good, "Uploaded " + bad, std::string("The install was handed to Android"), "  == install " + good,
                    std::string("  Success"), "  == install " + bad,
                    "  Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse /data/local/tmp/apks/" + bad +
                        ": not a zip archive]"})
    EXPECT_TRUE(has(apkLog, line)) << line << "\n" << dump(apkLog);
  EXPECT_FALSE(has(apkLog, "  ALL_DONE"));
  EXPECT_EQ(sim.exec("cut -f2 /android-data/system/sim-installed.list; ls /android-data/local/tmp/x 2>&1 | wc -l"),
            good + "\n1\n");
  EXPECT_TRUE(hasPrefix(apkLog, "===== Install 2 APKs started")) << dump(apkLog);

  // ---- diagnosis in Android mode
  diag = rig.app->DiagnoseAndroid();
  ASSERT_TRUE(diag) << diag.error().text();
  for (auto part : {"ready display=yes touch=yes", "rm-epd-bridge=1", "== /native-boot.log last start ==",
                    "native Android boot wrapper started", "Linux version 6.12.49"})
    EXPECT_NE(diag->find(part), std::string::npos) << part << "\n" << *diag;
  EXPECT_EQ(diag->find("(the reMarkable system is running)"), std::string::npos);

  // ---- reset and uninstall refuse in Android mode
  m = rig.mark();
  EXPECT_FALSE(rig.app->ResetAndroidData());
  EXPECT_TRUE(has(rig.messages(m), "Return to the reMarkable system first")) << dump(rig.messages(m));
  m = rig.mark();
  EXPECT_FALSE(rig.app->UninstallAndroid(false));
  EXPECT_TRUE(has(rig.messages(m), "  ✗ Return to the reMarkable system before uninstalling")) << dump(rig.messages(m));

  // ---- back to the reMarkable system
  ASSERT_TRUE(rig.app->ReturnToStock());
  ASSERT_TRUE(waitForPid1(sim, true));

  // ---- uninstall keeping the data, then an install that reuses the system
  m = rig.mark();
  st = rig.app->UninstallAndroid(false);
  auto unLog = rig.messages(m);
  ASSERT_TRUE(st) << st.error().text() << "\n" << dump(unLog);
  EXPECT_TRUE(has(unLog, "  ✓ /sbin/init is systemd again"));
  EXPECT_TRUE(has(unLog, "  · Kept /home/root/android-system and native-android-data-v1 (a new install uses them again)"));
  EXPECT_TRUE(has(unLog, "  ✓ Single-slot Android uninstalled; stock link -> fitImage.ahab-6.12.20+git+5b9b3a1c0d2e"));
  EXPECT_EQ(sim.exec("readlink /sbin/init; ls /sbin/init.systemd-orig /boot/fitImage.ahab-android /usr/bin/rm-epd-bridge "
                     "/home/root/propset /home/root/boot-android.sh /home/root/tovikan/.android_version "
                     "/etc/zarivozez /lib/modules/6.12.49+git+f21cbcc9ed9a 2>/dev/null; "
                     "[ -e /home/root/android-system/system/bin/init ] && [ -d /home/root/native-android-data-v1 ] && echo kept"),
            "../lib/systemd/systemd\nkept\n");
  plan = rig.app->PlanAndroid(false);
  ASSERT_TRUE(plan);
  EXPECT_TRUE((*plan)["systemPresent"].get<bool>());
  EXPECT_EQ((*plan)["files"].size(), 13u);
  m = rig.mark();
  ASSERT_TRUE(rig.app->RunAndroid(false));
  EXPECT_TRUE(has(rig.messages(m), "    the bundle has no system package; the one on the device stays in use"));

  // ---- uninstall with the data
  m = rig.mark();
  ASSERT_TRUE(rig.app->UninstallAndroid(true));
  EXPECT_TRUE(has(rig.messages(m), "  ✓ Removed the Android system and its data from /home"));
  EXPECT_EQ(sim.exec("ls -d /home/root/android-system /home/root/native-android-data-v1 2>/dev/null | wc -l; "
                     "[ -e /home/root/.nomedia ] && echo nomedia"),
            "0\nnomedia\n");
}

TEST(AndroidOnTheMove, RefusalsAndFailuresLeaveTheStockStart) {
  SimTablet sim;
  START_MOVE(sim, "fail");
  Rig rig;
  std::string noSystem = factoryBundle(rig.dir / "b", "no-system");
  std::string ok = factoryBundle(rig.dir / "b");
  std::string flat = factoryBundle(rig.dir / "b", "flat-system");
  ASSERT_FALSE(noSystem.empty() || ok.empty() || flat.empty());
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));

  // A plan with a blocker never uploads.
  ASSERT_TRUE(rig.app->OpenBundle(noSystem));
  auto st = rig.app->RunAndroid(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the checks before the install failed: the bundle has no Android system package, and the device has no "
            "/home/root/android-system");
  EXPECT_EQ(sim.exec("ls /home/root/.tovik-android-stage /boot/fitImage.ahab-android 2>/dev/null | wc -l"), "0\n");

  // /sbin/init as a plain file without a backup: the script stops at the wrapper
  // step, the staging folder goes, the kernel link and the start stay stock.
  sim.exec("cp /lib/systemd/systemd /sbin/init.f && rm /sbin/init && mv /sbin/init.f /sbin/init");
  ASSERT_TRUE(rig.app->OpenBundle(ok));
  size_t m = rig.mark();
  st = rig.app->RunAndroid(false);
  auto log = rig.messages(m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("the install on the device failed: ")) << st.error().text();
  EXPECT_TRUE(has(log, "  ✗ /sbin/init is no symlink and has no backup; not overwriting it")) << dump(log);
  EXPECT_TRUE(hasPrefix(log, "✗ Install single-slot Android failed: the install on the device failed: ")) << dump(log);
  EXPECT_EQ(sim.exec("ls /home/root/.tovik-android-stage 2>/dev/null | wc -l; readlink /boot/fitImage.ahab; "
                     "grep -c boot-android-mode /sbin/init; [ -e /home/root/android-system/system/bin/init ] && echo unpacked"),
            "0\nfitImage.ahab-6.12.20+git+5b9b3a1c0d2e\n0\nunpacked\n");
  ASSERT_TRUE(sim.reboot());
  EXPECT_EQ(sim.exec("cat /proc/1/comm"), "systemd\n");

  // A system package whose top holds system/ directly ends in the same place.
  sim.exec("rm /sbin/init && ln -s ../lib/systemd/systemd /sbin/init && rm -rf /home/root/android-system");
  ASSERT_TRUE(rig.app->OpenBundle(flat));
  m = rig.mark();
  st = rig.app->RunAndroid(true);
  ASSERT_TRUE(st) << st.error().text() << "\n" << dump(rig.messages(m));
  EXPECT_EQ(sim.exec("ls /home/root/android-system; [ -x /home/root/android-system/system/bin/init ] && echo init"),
            "system\nvendor\ninit\n");

  // The touch self-heal, run with stand-ins of Android's tools: a start with the
  // relay registered restarts nothing, the next run in the same start does nothing,
  // a start without the relay restarts the framework exactly once.
  sim.exec(R"SH(mkdir -p /tmp/android-tools /data/local/tmp && cd /tmp/android-tools &&
    printf '#!/bin/sh\ncat /tmp/prop 2>/dev/null\n' > getprop &&
    printf '#!/bin/sh\necho "$2" > /tmp/prop\n' > setprop &&
    printf '#!/bin/sh\ncat /tmp/input\n' > dumpsys &&
    printf '#!/bin/sh\necho "log $*" >> /tmp/calls\n' > log &&
    printf '#!/bin/sh\necho stop >> /tmp/calls\n' > stop &&
    printf '#!/bin/sh\necho start >> /tmp/calls\n' > start &&
    printf '#!/bin/sh\n:\n' > sleep && chmod 755 *)SH");
  const std::string heal = "PATH=/tmp/android-tools:$PATH sh /home/root/android-system/system/bin/paper-touchheal.sh; "
                           "cut -d' ' -f7- /data/local/tmp/paper-touchheal.log; cat /tmp/calls 2>/dev/null; echo .";
  EXPECT_EQ(sim.exec("printf 'Input devices:\n  rm Android touch relay\n' > /tmp/input; " + heal), "touch relay ok\n.\n");
  EXPECT_EQ(sim.exec(heal), "touch relay ok\n.\n");
  EXPECT_EQ(sim.exec("rm /tmp/prop; echo 'Input devices:' > /tmp/input; " + heal),
            "touch relay ok\nrelay missing, restarting framework\n"
            "log -t paper-touchheal touch relay not registered, restarting framework\nstop\nstart\n.\n");

  // A stock kernel link that points at the Android kernel stops the script first.
  sim.exec("ln -sfn fitImage.ahab-android /boot/fitImage.ahab; md5sum /sbin/init > /tmp/init.md5");
  m = rig.mark();
  st = rig.app->RunAndroid(false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(has(rig.messages(m), "  ✗ cannot tell the stock kernel (/boot/fitImage.ahab -> 'fitImage.ahab-android')"))
      << dump(rig.messages(m));
  EXPECT_EQ(sim.exec("md5sum -c -s /tmp/init.md5 && echo same"), "same\n");

  // A launcher check that fails is the task's error and starts nothing.
  sim.exec("ln -sfn fitImage.ahab-6.12.20+git+5b9b3a1c0d2e /boot/fitImage.ahab; mv /home/root/android-system /home/root/as");
  m = rig.mark();
  st = rig.app->BootAndroid();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no Android system in /home/root/android-system");
  EXPECT_EQ(sim.exec("ls /.boot-android-mode 2>/dev/null | wc -l; readlink /boot/fitImage.ahab"),
            "0\nfitImage.ahab-6.12.20+git+5b9b3a1c0d2e\n");

  // APKs outside Android mode.
  st = rig.app->InstallAPKs({"/nonexistent/a.apk"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the device is not in Android mode (or lacks propset); restart into Android first");
  st = rig.app->InstallAPKs({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no APK chosen");
}

// A stock kernel of another name than "fitImage.ahab-6…" (a firmware with a newer
// kernel) is put on the tablet before the install, which then runs with it.
void installWithStockKernel(SimTablet& sim, Rig& rig, const std::string& stock) {
  int rc = 0;
  std::string out = sim.exec("cd /boot && mv fitImage.ahab-6.12.20+git+5b9b3a1c0d2e " + simtest::shellWord(stock) +
                                 " && ln -sfn " + simtest::shellWord(stock) + " fitImage.ahab",
                             &rc);
  ASSERT_EQ(rc, 0) << out;
  std::string bundlePath = factoryBundle(rig.dir / "b");
  ASSERT_FALSE(bundlePath.empty());
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  ASSERT_TRUE(rig.app->OpenBundle(bundlePath));
  size_t m = rig.mark();
  auto st = rig.app->RunAndroid(false);
  ASSERT_TRUE(st) << st.error().text() << "\n" << dump(rig.messages(m));
}

// A name with the characters that sed treats specially in a replacement reaches
// the revert unit and the wrapper as it is.
TEST(AndroidOnTheMove, StockKernelNameReachesTheTemplatesAsItIs) {
  SimTablet sim;
  START_MOVE(sim, "sedname");
  Rig rig;
  const std::string stock = "fitImage.ahab-7.0.3&rc|1\\x";
  installWithStockKernel(sim, rig, stock);
  if (HasFatalFailure()) return;
  EXPECT_EQ(sim.exec("grep -cxF 'fitImage.ahab-7.0.3&rc|1\\x' /etc/zarivozez/stock-kernel; "
                     "grep -cF 'fitImage.ahab-7.0.3&rc|1\\x' /etc/systemd/system/android-kernel-revert.service /sbin/init"),
            "1\n/etc/systemd/system/android-kernel-revert.service:1\n/sbin/init:1\n");
}

// The uninstall started while "Start Android" had already pointed the link at
// the Android kernel, and while a launcher still runs.
TEST(AndroidOnTheMove, UninstallPointsTheLinkAtTheRecordedStockKernelFirst) {
  SimTablet sim;
  START_MOVE(sim, "stock");
  Rig rig;
  const std::string stock = "fitImage.ahab-7.0.3";
  installWithStockKernel(sim, rig, stock);
  if (HasFatalFailure()) return;

  // A launcher still running refuses the uninstall and changes nothing.
  sim.exec("setsid sh -c 'echo $$ > /tmp/launcher.pid; sleep 60; :' /home/root/boot-android.sh >/dev/null 2>&1 "
           "< /dev/null & sleep 1");
  size_t m = rig.mark();
  auto st = rig.app->UninstallAndroid(false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(has(rig.messages(m), "  ✗ Android is starting (its launcher runs); uninstall once the tablet has restarted")) << dump(rig.messages(m));
  EXPECT_EQ(sim.exec("kill $(cat /tmp/launcher.pid); ls /home/root/boot-android.sh /boot/fitImage.ahab-android"),
            "/boot/fitImage.ahab-android\n/home/root/boot-android.sh\n");

  // Between "Start Android" and its reboot: link on the Android kernel, flag set.
  sim.exec("ln -sfn fitImage.ahab-android /boot/fitImage.ahab; touch /.boot-android-mode");
  m = rig.mark();
  st = rig.app->UninstallAndroid(false);
  ASSERT_TRUE(st) << st.error().text() << "\n" << dump(rig.messages(m));
  EXPECT_TRUE(has(rig.messages(m), "  ✓ Single-slot Android uninstalled; stock link -> " + stock)) << dump(rig.messages(m));
  EXPECT_EQ(sim.exec("readlink /boot/fitImage.ahab; [ -f \"/boot/$(readlink /boot/fitImage.ahab)\" ] && echo target; "
                     "ls /boot/fitImage.ahab-android /.boot-android-mode 2>/dev/null | wc -l; readlink /sbin/init"),
            stock + "\ntarget\n0\n../lib/systemd/systemd\n");
  ASSERT_TRUE(sim.reboot());
  EXPECT_EQ(sim.exec("cat /proc/1/comm; readlink /boot/fitImage.ahab"), "systemd\n" + stock + "\n");
}

// The system package fails half-way through unpacking because /home fills up (a
// stand-in tar takes all but a little of it first): a first install removes the
// half-written tree and takes back what it had laid down, and says the disk is full.
TEST(AndroidOnTheMove, FullHomeWhileUnpackingTakesAFirstInstallBack) {
  SimTablet sim;
  START_MOVE(sim, "full");
  int rc = 0;
  std::string out = sim.exec(R"SH(
set -e
mkdir -p /usr/local/sbin
cat > /usr/local/sbin/tar <<'EOF2'
#!/bin/sh
case "$*" in
  *android-system.tar.gz*)
    free=$(df -kP /home | awk 'END { print $4 }')
    fallocate -l $(( (free - 64) * 1024 )) /home/root/.filler || true
    dd if=/dev/zero of=/home/root/.filler2 bs=4096 2>/dev/null || true ;;
esac
exec /usr/bin/tar "$@"
EOF2
chmod 755 /usr/local/sbin/tar
)SH",
                             &rc);
  ASSERT_EQ(rc, 0) << out;
  Rig rig;
  std::string bundlePath = factoryBundle(rig.dir / "b");
  ASSERT_FALSE(bundlePath.empty());
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  ASSERT_TRUE(rig.app->OpenBundle(bundlePath));
  size_t m = rig.mark();
  auto st = rig.app->RunAndroid(false);
  auto log = rig.messages(m);
  ASSERT_FALSE(st) << dump(log);
  EXPECT_TRUE(st.error().text().starts_with("the install on the device failed: ")) << st.error().text();
  EXPECT_TRUE(hasPrefix(log, "  ✗ disk full: /home has ")) << dump(log);
  EXPECT_TRUE(has(log, "  ↩ Took back the steps this install had done (kernel, modules, host programs, /etc files, mount "
                       "points, init wrapper); the tablet still starts stock"))
      << dump(log);
  sim.exec("rm -f /home/root/.filler /home/root/.filler2 /usr/local/sbin/tar");
  // Nothing of the install is left where the next boot or the user's data is.
  EXPECT_EQ(sim.exec(R"SH(
ls -d /home/root/android-system.new /home/root/.tovik-android-stage /tmp/tovik-mod.* /boot/fitImage.ahab-android \
  /lib/modules/6.12.49+git+f21cbcc9ed9a /usr/bin/rm-epd-bridge /home/root/propset /android /android-data \
  /etc/systemd/system/android-kernel-revert.service /etc/zarivozez /sbin/init.systemd-orig 2>/dev/null
mkdir -p /tmp/lc && mount --bind / /tmp/lc && ls -d /tmp/lc/etc/zarivozez /tmp/lc/etc/systemd/system/android-kernel-revert.service 2>/dev/null; umount /tmp/lc
readlink /boot/fitImage.ahab; readlink /sbin/init
)SH"),
            "fitImage.ahab-6.12.20+git+5b9b3a1c0d2e\n../lib/systemd/systemd\n");
  ASSERT_TRUE(sim.reboot());
  EXPECT_EQ(sim.exec("cat /proc/1/comm"), "systemd\n");
}

// The user's Cancel in each phase of an Android install (the upload over a slow
// link, the device script's steps): the task says it was cancelled, the tablet
// takes the first install back and keeps its stock start, and the connection is
// as it was: the next read of the tablet works with no word of a lost link.
TEST(AndroidOnTheMove, CancelInEachPhaseKeepsTheConnectionAndTheStockStart) {
  SimTablet sim;
  START_MOVE(sim, "cncl");
  Rig rig;
  std::string bundlePath = factoryBundle(rig.dir / "b");
  ASSERT_FALSE(bundlePath.empty());
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  ASSERT_TRUE(rig.app->OpenBundle(bundlePath));
  const std::string stock = trimmed(sim.exec("readlink /boot/fitImage.ahab"));

  struct Point {
    const char* waitFor;
    const char* fault;  // link fault while it runs ("" for none)
  } points[] = {{"Uploading the Android files to ", "slow 300"},
                {"  → 2/8 kernel modules", ""},
                {"  → 6/8 Android system (/home/root/android-system)", ""}};
  for (const auto& p : points) {
    SCOPED_TRACE(p.waitFor);
    if (*p.fault) {
      ASSERT_EQ(sim.control(std::string("fault ") + sim.name() + " " + p.fault), 0);
    }
    size_t m = rig.mark();
    auto run = std::async(std::launch::async, [&] { return rig.app->RunAndroid(false); });
    bool reached = false;
    for (auto end = std::chrono::steady_clock::now() + 120s; !reached && std::chrono::steady_clock::now() < end;) {
      reached = hasPrefix(rig.messages(m), p.waitFor);
      if (!reached) std::this_thread::sleep_for(20ms);
    }
    rig.app->Cancel();
    ASSERT_EQ(run.wait_for(120s), std::future_status::ready);
    auto st = run.get();
    if (*p.fault) {
      ASSERT_EQ(sim.control("fault " + sim.name() + " restore"), 0);
    }
    auto log = rig.messages(m);
    ASSERT_TRUE(reached) << dump(log) << "job on the tablet:\n"
                         << sim.exec("cd /run/veyra-jobs/android-install && for f in follower pid rc outcome; do "
                                     "echo \"$f=$(cat $f 2>/dev/null)\"; done; ps -eo pid,pgid,ppid,args; cat log");
    // The small test bundle lets the last steps pass quickly: a Cancel that reaches
    // the tablet after its last check finds the install complete, and the task
    // must then say so, not "cancelled".
    const bool late = st && std::string_view(p.waitFor).starts_with("  → 6/8");
    if (late) {
      EXPECT_TRUE(std::ranges::count(log, std::string("The cancel came too late: the task had already finished")))
          << dump(log);
      EXPECT_EQ(log.back(), "✓ Install single-slot Android done") << dump(log);
      EXPECT_EQ(trimmed(sim.exec("ls /boot/fitImage.ahab-android /sbin/init.systemd-orig 2>/dev/null | wc -l")), "2");
      EXPECT_FALSE(trimmed(sim.exec("cat /home/root/tovikan/.android_version 2>/dev/null")).empty());
      auto un = rig.app->UninstallAndroid(false);
      ASSERT_TRUE(un) << un.error().text();
      continue;
    }
    ASSERT_FALSE(st) << dump(log);
    EXPECT_TRUE(st.error().isCancellation()) << st.error().text();
    EXPECT_EQ(log.back(), "✗ Install single-slot Android cancelled") << dump(log);

    // As the page does after every task: read the tablet again.
    m = rig.mark();
    auto again = rig.app->Probe();
    ASSERT_TRUE(again) << again.error().text() << "\n" << dump(rig.messages(m));
    for (auto& l : rig.messages(m)) EXPECT_FALSE(l.starts_with("Connection lost")) << dump(rig.messages(m));
    // Nothing of a first install stays in the way of the next boot, once the
    // tablet has taken it back (by itself, when the session went first).
    std::string left;
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      left = trimmed(sim.exec("readlink /boot/fitImage.ahab; ls /boot/fitImage.ahab-android /sbin/init.systemd-orig "
                              "2>/dev/null; true"));
      if (left == stock) break;
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(left, stock);
  }
  size_t m = rig.mark();
  auto st = rig.app->RunAndroid(false);
  ASSERT_TRUE(st) << st.error().text() << "\n" << dump(rig.messages(m));
}

TEST(AndroidOperations, RefuseWithoutDeviceAndAreAllBound) {
  apptest::FakeShell shell;
  char tmpl[] = "/tmp/veyra-android-nodev-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  app::Options o;
  o.baseDir = dir.string();
  {
    app::App a(shell, o);
    a.startup(core::Context::background());
    i18n::Set("en");
    auto plan = a.PlanAndroid(false);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().text(), "connect a device and choose a bundle first");
    i18n::Set("zh");
    EXPECT_EQ(a.PlanAndroid(true).error().text(), "先连接设备并选择安装包");
    EXPECT_FALSE(a.RunAndroid(false));
    shell.chosenFiles = {"/x/a.apk", "/y/b c.apk"};
    auto chosen = a.ChooseAPKs();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, shell.chosenFiles);
    EXPECT_EQ(shell.fileTitles.back(), "选择要安装到 Android 的 APK");
    ASSERT_EQ(shell.filters.size(), 1u);
    EXPECT_EQ(shell.filters[0].name, "Android 应用 (*.apk)");
    EXPECT_EQ(shell.filters[0].patterns, std::vector<std::string>{"*.apk"});
    auto names = app::boundNames();
    for (auto n : {"PlanAndroid", "RunAndroid", "UninstallAndroid", "BootAndroid", "ReturnToStock", "ResetAndroidData",
                   "ChooseAPKs", "InstallAPKs", "DiagnoseAndroid"})
      EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    EXPECT_FALSE(app::dispatch(a, "PlanAndroid", nlohmann::ordered_json::array({"yes"})));
    EXPECT_FALSE(app::dispatch(a, "InstallAPKs", nlohmann::ordered_json::array({1})));
    a.shutdown();
  }
  fs::remove_all(dir);
}

TEST(AndroidOperations, JobScriptQuotesEveryName) {
  std::string s = android::apkJobScript({"a b.apk", "it's.apk", "$(reboot).apk"});
  EXPECT_EQ(s,
            "#!/system/bin/sh\n{\n"
            "echo '== install ''a b.apk'; pm install -r -g /data/local/tmp/apks/'a b.apk' 2>&1 | tail -n 2\n"
            "echo '== install ''it'\\''s.apk'; pm install -r -g /data/local/tmp/apks/'it'\\''s.apk' 2>&1 | tail -n 2\n"
            "echo '== install ''$(reboot).apk'; pm install -r -g /data/local/tmp/apks/'$(reboot).apk' 2>&1 | tail -n 2\n"
            "echo ALL_DONE\n} > /data/local/tmp/out.txt 2>&1\n");
}

}  // namespace
