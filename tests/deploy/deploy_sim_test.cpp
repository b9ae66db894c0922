// Veyra installs on simulated tablets through App, checked on the tablet afterwards:
// first install per model, persistence over a reboot, reinstall and firmware
// change, the rollbacks, cancelling, and the component scripts. Needs root; skips
// with the reason otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "core/text.h"
#include "fake_shell.h"
#include "i18n/i18n.h"
#include "sim_tablet.h"
#include "sshx/client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::FakeShell;
using simtest::SimTablet;

namespace {

const std::string kHome = simtest::privateHome("deploy");

std::string tabletName(const std::string& tag) { return simtest::tabletName("dp", tag); }

#define START_TABLET(sim, tag, args) START_SIM_TABLET(sim, tabletName(tag), args)

// Builds a factory bundle once per variant and architecture.
std::string factoryBundle(const std::string& variant, const std::string& arch = "") {
  static std::mutex mu;
  std::lock_guard lk(mu);
  static const std::string dir = [] {
    char tmpl[] = "/tmp/veyra-deploy-bundles-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  int rc = 0;
  std::string out = simtest::runHost(std::string(VEYRA_SOURCE_DIR) + "/tests/sim/factory veyra " + dir +
                                         " --variant " + variant + (arch.empty() ? "" : " --arch " + arch) + " 2>&1",
                                     &rc);
  EXPECT_EQ(rc, 0) << out;
  std::string path = std::string(core::trimSpace(out));
  return path.substr(path.rfind('\n') == std::string::npos ? 0 : path.rfind('\n') + 1);
}

struct Rig {
  fs::path dir;
  FakeShell shell;
  std::unique_ptr<app::App> app;
  core::CancelFn cancelApp;
  Rig() {
    char tmpl[] = "/tmp/veyra-deploy-test-XXXXXX";
    dir = mkdtemp(tmpl);
    app::Options o;
    o.baseDir = dir.string();
    app = std::make_unique<app::App>(shell, o);
    auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
    cancelApp = cancel;
    app->startup(ctx);
    i18n::Set("en");
  }
  ~Rig() {
    app->shutdown();
    cancelApp();
    fs::remove_all(dir);
    i18n::Set("zh");
  }
  // Log messages without their time stamps.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& l : shell.logLines()) out.push_back(l.size() > 10 ? l.substr(10) : l);
    return out;
  }
  std::string logText() {
    std::string all;
    for (auto& m : messages()) all += m + "\n";
    return all;
  }
  void clearLog() {
    std::lock_guard lk(shell.mu);
    shell.events.clear();
  }
  bool waitForLine(std::string_view part, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
      if (logText().find(part) != std::string::npos) return true;
    return false;
  }
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Connects and opens the bundle; any failure fails the calling test.
#define CONNECT_AND_OPEN(rig, sim, bundlePath)                                  \
  do {                                                                          \
    auto info_ = (rig).app->Connect((sim).addr(), (sim).password(), false);     \
    ASSERT_TRUE(info_) << info_.error().text();                                 \
    auto b_ = (rig).app->OpenBundle(bundlePath);                                \
    ASSERT_TRUE(b_) << b_.error().text();                                       \
    (rig).clearLog();                                                           \
  } while (0)

const std::string kDropin = "/etc/systemd/system/xochitl.service.d/zz-tovikan.conf";

// The injection drop-in in both layers of /etc, "missing" where absent.
std::pair<std::string, std::string> dropinLayers(const SimTablet& sim) {
  std::string upper = sim.exec("cat " + kDropin + " 2>/dev/null || echo missing");
  std::string lower = sim.exec(
      "mkdir -p /tmp/chk && mount --bind / /tmp/chk && { cat /tmp/chk" + kDropin +
      " 2>/dev/null || echo missing; }; umount /tmp/chk; rmdir /tmp/chk");
  return {upper, lower};
}

const std::string kVeyraDropin = "/etc/systemd/system/xochitl.service.d/zz-veyra.conf";

// Which of the two xochitl drop-ins of an install are in which layer of /etc:
// "upper:zz-tovikan.conf", "lower:zz-veyra.conf" and so on, one per line.
std::string xochitlDropins(const SimTablet& sim) {
  return sim.exec("mkdir -p /tmp/chk && mount --bind / /tmp/chk && for l in upper lower; do "
                  "d=/etc/systemd/system/xochitl.service.d; [ $l = lower ] && d=/tmp/chk$d; "
                  "for f in zz-tovikan.conf zz-veyra.conf; do [ -e $d/$f ] && echo $l:$f; done; done; "
                  "umount /tmp/chk; rmdir /tmp/chk; true");
}

// The install's record on the tablet (key=value lines).
std::string jobState(const SimTablet& sim) {
  return sim.exec("sed -n 's/^state=//p' /home/root/.veyra-job/veyra.state 2>/dev/null");
}

std::string xochitlMaps(const SimTablet& sim) {
  return sim.exec("p=$(pidof xochitl) && p=${p%% *} && grep -E 'xovi|ime_hook|qml_inject' /proc/$p/maps | awk '{print $6}' | sort -u");
}

bool xochitlRunning(const SimTablet& sim, std::chrono::seconds limit = 15s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(500ms))
    if (sim.exec("pidof xochitl >/dev/null && systemctl is-active xochitl.service") == "active\n") return true;
  return false;
}

// ---- first install on each model

struct ModelCase {
  const char *profile, *arch, *fwId;
};
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.profile; }
class FirstInstall : public ::testing::TestWithParam<ModelCase> {};

TEST_P(FirstInstall, LeavesVeyraRunningAndProbed) {
  const auto& c = GetParam();
  SimTablet sim;
  START_TABLET(sim, std::string("fi") + c.profile, std::string("--profile ") + c.profile);
  Rig rig;
  CONNECT_AND_OPEN(rig, sim, factoryBundle("ok", c.arch));
  auto plan = rig.app->PlanVeyra();
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->NeedXovi);
  auto st = rig.app->RunVeyra();
  ASSERT_TRUE(st) << st.error().text() << "\n" << rig.logText();

  auto log = rig.messages();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), "===== Install Veyra started =====");
  EXPECT_EQ(log.back(), "✓ Install Veyra done");
  std::string text = rig.logText();
  for (std::string_view want :
       {"xovi missing or incomplete on the device, deploying it...", "Writing /tmp/xochitl-xovi", "  ✓ xovi deployed",
        "Transferring files (", "Transfer done (", "✓ .last_fw_version written (", "✓ Backend binary self-check passed",
        "✓ Sidebar entry switched to Veyra", "✓ Veyra drop-in installed", "✓ App catalog handshake configured",
        "✓ AppLoad installed", "    ✓ dictionary ready (Pinyin + Wubi86)",
        "    ✓ Bluetooth audio components deployed (/home/root/.local/opt/tovik-audio)",
        "    → Regenerating hashtab (no hashtab)", "    ✓ all 2 .qmd hashes hit", "  ✓ Deployment complete"})
    EXPECT_TRUE(contains(text, want)) << want << "\n" << text;

  // Files of the plan at their places, with their modes, owned by root.
  for (const auto& f : plan->Files) {
    if (f.Device.starts_with("/tmp/tovikan-systemd-staging/")) continue;  // removed after success
    if (f.Device.starts_with("/home/root/xovi/exthome/qt-resource-rebuilder/") && f.Device.ends_with(".qmd") &&
        !f.Device.ends_with("pinyin_interceptor.qmd"))
      continue;  // stage 2 clears the precompiled patches from the patch folder
    std::string got = sim.exec("stat -c '%a %u %g' " + simtest::shellWord(f.Device));
    char want[32];
    std::snprintf(want, sizeof want, "%o 0 0\n", static_cast<unsigned>(f.Mode));
    EXPECT_EQ(got, want) << f.Device;
  }
  EXPECT_EQ(sim.exec("stat -c '%u %a' /home/root"), "0 755\n");
  // The staged units travel under /tmp; the shared folder itself keeps its mode.
  EXPECT_EQ(sim.exec("stat -c %a /tmp"), "1777\n");
  EXPECT_EQ(jobState(sim), "done\n");
  EXPECT_EQ(xochitlDropins(sim), "upper:zz-tovikan.conf\nupper:zz-veyra.conf\nlower:zz-tovikan.conf\nlower:zz-veyra.conf\n");

  // The drop-in: header per model, preload list with QML injection only where delivered.
  auto [upper, lower] = dropinLayers(sim);
  EXPECT_EQ(upper, lower);
  std::string header = std::string(c.arch) == "armv7l" ? "[Unit]\n" : "[Unit]\n\n[Service]\nExecStartPre=-/bin/sh -c 'for n in 1 2";
  EXPECT_TRUE(upper.starts_with(header)) << upper;
  EXPECT_TRUE(contains(upper, "\n\n[Service]\nWatchdogSec=0\nExecStartPre=-/bin/sh /home/root/tovikan/bin/precheck.sh\n"
                              "Environment=\"QML_DISABLE_DISK_CACHE=1\"\n"))
      << upper;
  EXPECT_TRUE(upper.ends_with(
      "Environment=\"LD_PRELOAD=/home/root/tovikan/active/xovi.so:/home/root/tovikan/active/ime_hook.so:"
      "/home/root/tovikan/active/qml_inject.so\"\n"
      "Environment=\"QT_RESOURCE_REBUILDER_PATH=/home/root/xovi/exthome/qt-resource-rebuilder/zh_CN.rcc\"\n"))
      << upper;
  EXPECT_EQ(sim.exec("stat -c %a " + kDropin), "644\n");

  // Units per the unit table, in both layers.
  bool rm2 = std::string(c.arch) == "armv7l";
  std::string units = sim.exec(R"SH(mkdir -p /tmp/chk && mount --bind / /tmp/chk
for l in "" /tmp/chk; do
  cd "$l/etc/systemd/system" || exit 1
  for u in multi-user.target.wants/*; do echo "$l $u -> $(readlink "$u")"; done
  for u in reboot.target.wants/*; do echo "$l $u -> $(readlink "$u")"; done
  echo "$l upload -> $(readlink tovikan-upload.service)"
done
cd /; umount /tmp/chk; rmdir /tmp/chk)SH");
  for (std::string layer : {"", "/tmp/chk"}) {
    for (std::string u : {"slatehaven.service", "tovikan-ime-http.service", "tovikan-version.path", "tovikan-ota.timer"})
      EXPECT_TRUE(contains(units, layer + " multi-user.target.wants/" + u + " -> /etc/systemd/system/" + u)) << u << units;
    EXPECT_TRUE(contains(units, layer + " reboot.target.wants/tovikan-ota-reboot.service ->")) << units;
    EXPECT_EQ(contains(units, layer + " multi-user.target.wants/tovikan-rm2-reenable.service"), rm2) << units;
    EXPECT_EQ(contains(units, layer + " multi-user.target.wants/tovikan-reenable.service"), !rm2) << units;
    EXPECT_TRUE(contains(units, layer + " upload -> /dev/null")) << units;
  }
  EXPECT_FALSE(contains(units, "tovikan-upload.service ->"));
  EXPECT_EQ(sim.exec("systemctl is-active slatehaven.service"), "active\n");

  // xochitl runs with xovi and the input-method hook mapped.
  ASSERT_TRUE(xochitlRunning(sim));
  std::string maps = xochitlMaps(sim);
  EXPECT_TRUE(contains(maps, "/home/root/xovi/xovi.so")) << maps;
  EXPECT_TRUE(contains(maps, "/home/root/tovikan/bin/ime_hook.so")) << maps;

  auto info = rig.app->Probe();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->VeyraInstalled);
  EXPECT_TRUE(info->TovikInstalled);
  EXPECT_TRUE(info->HaveXovi);
  EXPECT_EQ(info->TovikFW, c.fwId);
  EXPECT_EQ(info->VeyraVersion, "v1.2.1");
  EXPECT_EQ(sim.exec("cat /home/root/xovi/exthome/qt-resource-rebuilder/hashtab.fw_version"), std::string(c.fwId) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Models, FirstInstall,
                         ::testing::Values(ModelCase{"rm2", "armv7l", "20250612101530-3.20.0.92"},
                                           ModelCase{"rmpp", "aarch64", "20260702000000-3.28.0.130"},
                                           ModelCase{"rmppm", "aarch64", "20260702000000-3.28.0.130"}),
                         [](const auto& i) { return std::string(i.param.profile); });

// ---- persistence, reinstall, firmware change, component scripts

TEST(Reinstall, SurvivesRebootKeepsOrRebuildsTheHashTable) {
  SimTablet sim;
  START_TABLET(sim, "re", "--profile rmpp");
  Rig rig;
  CONNECT_AND_OPEN(rig, sim, factoryBundle("ok", "aarch64"));
  ASSERT_TRUE(rig.app->RunVeyra()) << rig.logText();
  ASSERT_TRUE(rig.app->Probe());  // as the page does after every task
  // The user has learned words; the store's language pack is installed.
  ASSERT_EQ(sim.exec("echo 'freq 9' > /home/root/.tovik-rime/rime_frost.userdb/data; "
                     "grep installation_id /home/root/.tovik-rime/installation.yaml > /home/root/.id-before; "
                     "mkdir -p /home/root/.local/share/tovikan/veyra/apps/langpack/translations && "
                     "echo pack-zh_TW > /home/root/.local/share/tovikan/veyra/apps/langpack/translations/reMarkable_zh_TW.qm && "
                     "echo 1.4.0 > /home/root/tovikan/.langpack_version"),
            "");

  // After a reboot (memory layer of /etc gone) the drop-ins and units are still there.
  ASSERT_TRUE(sim.reboot());
  EXPECT_TRUE(contains(sim.exec("cat " + kDropin), "LD_PRELOAD=/home/root/tovikan/active/xovi.so"));
  EXPECT_TRUE(contains(sim.exec("cat /etc/systemd/system/xochitl.service.d/zz-veyra.conf"), "QML2_IMPORT_PATH"));
  EXPECT_TRUE(contains(sim.exec("cat /etc/systemd/system/slatehaven.service.d/10-store-api.conf"), "VEYRA_STORE_API"));
  EXPECT_EQ(sim.exec("readlink /etc/systemd/system/multi-user.target.wants/slatehaven.service"),
            "/etc/systemd/system/slatehaven.service\n");
  ASSERT_TRUE(xochitlRunning(sim, 30s));
  EXPECT_TRUE(contains(xochitlMaps(sim), "/home/root/xovi/xovi.so"));
  EXPECT_EQ(sim.exec("systemctl is-active slatehaven.service"), "active\n");
  // A running bluealsa (a script keeps its own name as the process name).
  ASSERT_EQ(sim.exec("printf '#!/bin/sh\\nwhile :; do sleep 1; done\\n' > /tmp/bluealsa && chmod +x /tmp/bluealsa && "
                     "(setsid /tmp/bluealsa </dev/null >/dev/null 2>&1 &) && sleep 1 && pidof bluealsa >/dev/null && echo up"),
            "up\n");

  // Same firmware: the table stays; the dictionary and audio are skipped; the
  // language pack's translation replaces the bundle's, the others stay.
  rig.clearLog();
  std::string before = sim.exec("stat -c %Y /home/root/xovi/exthome/qt-resource-rebuilder/hashtab");
  auto st = rig.app->RunVeyra();
  ASSERT_TRUE(st) << st.error().text() << rig.logText();
  std::string text = rig.logText();
  EXPECT_FALSE(contains(text, "xovi missing")) << text;
  EXPECT_TRUE(contains(text, "    → hashtab present and matches (")) << text;
  EXPECT_TRUE(contains(text, "    dictionary unchanged, skipping (userdb frequencies kept)")) << text;
  EXPECT_TRUE(contains(text, "    Bluetooth audio components unchanged, skipping")) << text;
  EXPECT_EQ(sim.exec("stat -c %Y /home/root/xovi/exthome/qt-resource-rebuilder/hashtab"), before);
  EXPECT_EQ(sim.exec("cat /usr/share/remarkable/xochitl/translations/reMarkable_zh_TW.qm /home/root/tovikan/static/reMarkable_zh_TW.qm"),
            "pack-zh_TW\npack-zh_TW\n");
  EXPECT_EQ(sim.exec("cat /usr/share/remarkable/xochitl/translations/reMarkable_ko.qm"), "Veyra translation ko\n");

  // A changed dictionary is rebuilt and the learned words stay; an audio package
  // without mpg123 fails without stopping the running bluealsa.
  rig.clearLog();
  auto v2 = rig.app->OpenBundle(factoryBundle("rime-v2", "aarch64"));
  ASSERT_TRUE(v2);
  ASSERT_TRUE(rig.app->RunVeyra()) << rig.logText();
  EXPECT_TRUE(contains(rig.logText(), "    ✓ dictionary ready (Pinyin + Wubi86)"));
  EXPECT_EQ(sim.exec("head -c 5 /home/root/.tovik-rime/build/rime_frost.table.bin; echo; "
                     "cat /home/root/.tovik-rime/rime_frost.userdb/data; grep installation_id /home/root/.tovik-rime/installation.yaml | cmp - /home/root/.id-before && echo same-id"),
            "RIME2\nfreq 9\nsame-id\n");

  rig.clearLog();
  ASSERT_TRUE(rig.app->OpenBundle(factoryBundle("audio-no-mpg123", "aarch64")));
  st = rig.app->RunVeyra();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("failed to deploy Bluetooth audio components: ")) << st.error().text();
  EXPECT_TRUE(contains(rig.logText(), "    ✗ failed to unpack the Bluetooth audio package"));
  EXPECT_EQ(sim.exec("pidof bluealsa >/dev/null && echo running; test -x /home/root/.local/opt/tovik-audio/bin/mpg123 && echo kept; "
                     "test -e /home/root/.local/opt/tovik-audio.new || echo cleaned"),
            "running\nkept\ncleaned\n");

  // A firmware update: the reason names both identities; the table is rebuilt and re-marked.
  ASSERT_EQ(sim.exec("echo 20261001000000 > /etc/version"), "");
  ASSERT_TRUE(rig.app->Probe());
  ASSERT_TRUE(rig.app->OpenBundle(factoryBundle("ok", "aarch64")));
  rig.clearLog();
  st = rig.app->RunVeyra();
  ASSERT_TRUE(st) << st.error().text() << rig.logText();
  EXPECT_TRUE(contains(rig.logText(),
                       "    → Regenerating hashtab (hashtab version 20260702000000-3.28.0.130 ≠ firmware "
                       "20261001000000-3.28.0.130 (OTA update))"))
      << rig.logText();
  EXPECT_EQ(sim.exec("cat /home/root/xovi/exthome/qt-resource-rebuilder/hashtab.fw_version /home/root/tovikan/.last_fw_version"),
            "20261001000000-3.28.0.130\n20261001000000-3.28.0.130");
  // The new identity's cache holds the precompiled patches and the ones stage 3 compiled.
  std::string cache = sim.exec("ls /home/root/tovikan/compiled-qmd/20261001000000-3.28.0.130/");
  for (std::string f : {"advanced_panel.qmd", "pinyin_interceptor.qmd", "sidebar_entry.qmd", "language_switch.qmd"})
    EXPECT_TRUE(contains(cache, f + "\n")) << cache;
}

// ---- rollbacks

TEST(Rollback, PatchMissingItsHashLeavesXochitlStock) {
  SimTablet sim;
  START_TABLET(sim, "miss", "--profile rmppm");
  Rig rig;
  CONNECT_AND_OPEN(rig, sim, factoryBundle("qmd-miss", "aarch64"));
  auto st = rig.app->RunVeyra();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "installation on the tablet failed: remote command exited with code 1; the install was undone on the "
            "tablet, which starts its stock interface");
  std::string text = rig.logText();
  EXPECT_TRUE(contains(text, "    ✗ language_switch.qmd failed to compile:\n        qmd-tool: hash miss:")) << text;
  EXPECT_TRUE(contains(text, "  ✗ 1 .qmd failed to compile (hash miss); refusing to write the drop-in\n"
                             "  → Rolling back: removing the drop-in (if any) so xochitl boots stock"))
      << text;
  EXPECT_TRUE(rig.messages().back().starts_with("✗ Install Veyra failed: installation on the tablet failed"));
  auto [upper, lower] = dropinLayers(sim);
  EXPECT_EQ(upper, "missing\n");
  EXPECT_EQ(lower, "missing\n");
  ASSERT_TRUE(xochitlRunning(sim));
  EXPECT_EQ(xochitlMaps(sim), "");
}

TEST(Rollback, XochitlThatFailsOrCrashesIsRolledBack) {
  SimTablet sim;
  START_TABLET(sim, "xfail", "--profile rmpp");
  Rig rig;
  CONNECT_AND_OPEN(rig, sim, factoryBundle("ok", "aarch64"));
  ASSERT_TRUE(rig.app->RunVeyra()) << rig.logText();

  // A xochitl that dies 7 s after each start: alive at the first look, a new PID at the second.
  ASSERT_EQ(sim.exec("echo 'crash 7' > /home/root/.xochitl-sim"), "");
  rig.clearLog();
  auto st = rig.app->RunVeyra();
  ASSERT_FALSE(st);
  std::string text = rig.logText();
  EXPECT_TRUE(contains(text, "    ✗ xochitl started but crashed/restarted right away (PID ")) << text;
  EXPECT_TRUE(contains(text, "  ✗ xochitl crash loop\n")) << text;
  EXPECT_EQ(dropinLayers(sim), std::make_pair(std::string("missing\n"), std::string("missing\n")));

  // A xochitl that does not start at all: the journal lines, then the rollback.
  ASSERT_EQ(sim.exec("echo fail > /home/root/.xochitl-sim; systemctl reset-failed xochitl.service; true"), "");
  rig.clearLog();
  st = rig.app->RunVeyra();
  ASSERT_FALSE(st);
  text = rig.logText();
  auto at = text.find("    ✗ xochitl did not start! Rolling back...\n    last 20 journal lines:\n      ");
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_TRUE(contains(text, "cannot initialise the display")) << text;
  EXPECT_TRUE(contains(text, "  ✗ xochitl failed to start (.qmd verified but panicked at runtime? see journal)")) << text;
  EXPECT_EQ(dropinLayers(sim), std::make_pair(std::string("missing\n"), std::string("missing\n")));
  // Healthy again, the stock start reaches the interface.
  ASSERT_EQ(sim.exec("rm -f /home/root/.xochitl-sim; systemctl reset-failed xochitl.service; systemctl start xochitl.service"), "");
  EXPECT_TRUE(xochitlRunning(sim));
  EXPECT_EQ(xochitlMaps(sim), "");
}

TEST(Rollback, ForeignBackendStopsBeforeAnyServiceChange) {
  SimTablet sim;
  START_TABLET(sim, "arch", "--profile rmpp");
  Rig rig;
  CONNECT_AND_OPEN(rig, sim, factoryBundle("backend-foreign-arch", "aarch64"));
  auto st = rig.app->RunVeyra();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "the backend binary does not run on this device (wrong architecture?); install stopped, device untouched; "
            "the bundle provides the veyra-server-aarch64 build; the install was undone on the tablet, which starts "
            "its stock interface");
  EXPECT_TRUE(contains(rig.logText(), "Transfer done (")) << rig.logText();
  EXPECT_EQ(sim.exec("test -e /home/root/tovikan/veyra/.primary || echo no-primary; "
                     "ls /etc/systemd/system/xochitl.service.d 2>/dev/null; "
                     "test -e /etc/systemd/system/slatehaven.service || echo no-units"),
            "no-primary\nno-units\n");
  EXPECT_TRUE(xochitlRunning(sim));

  // In Chinese, with no patch sources at all: stage 4 refuses and rolls back.
  ASSERT_EQ(sim.exec("rm -rf /home/root/tovikan/qmd-src"), "");
  ASSERT_TRUE(rig.app->OpenBundle(factoryBundle("no-qmd-src", "aarch64")));
  i18n::Set("zh");
  rig.clearLog();
  st = rig.app->RunVeyra();
  i18n::Set("en");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "设备端部署失败: 远端命令退出码 1; 设备上已撤销本次安装, 启动出厂界面");
  std::string text = rig.logText();
  EXPECT_TRUE(contains(text, "  ✗ 没有任何 .qmd 编译成功 (/home/root/tovikan/qmd-src 是空的?)\n"
                             "  → 回退: 删除 drop-in (如有), 让 xochitl 走出厂默认\n"))
      << text;
  EXPECT_TRUE(contains(text, "  → 阶段 1/6: 装 systemd service units...")) << text;
  EXPECT_EQ(dropinLayers(sim), std::make_pair(std::string("missing\n"), std::string("missing\n")));
  EXPECT_TRUE(xochitlRunning(sim));
}

// ---- cancelling

const char* const kCancelled = "Install cancelled; the install was undone on the tablet, which starts its stock interface";

TEST(Cancel, DuringTransferAndStageTwoLeavesTheTabletWorking) {
  SimTablet sim;
  START_TABLET(sim, "cancel", "--profile rmppm");
  Rig rig;
  CONNECT_AND_OPEN(rig, sim, factoryBundle("ok", "aarch64"));

  struct Point {
    const char* waitFor;
    const char* fault;  // link fault while it runs ("" for none)
    const char* error;
  } points[] = {{"Transferring files (", "slow 400", kCancelled}, {"  → Stage 2/6: hashtab", "", kCancelled}};
  for (const auto& p : points) {
    SCOPED_TRACE(p.waitFor);
    rig.clearLog();
    std::string n = sim.name();
    if (*p.fault) {
      ASSERT_EQ(sim.control(std::string("fault ") + n + " " + p.fault), 0);
    }
    // Force a table rebuild so stage 2 takes a while.
    ASSERT_EQ(sim.exec("rm -f /home/root/xovi/exthome/qt-resource-rebuilder/hashtab"), "");
    auto run = std::async(std::launch::async, [&] { return rig.app->RunVeyra(); });
    ASSERT_TRUE(rig.waitForLine(p.waitFor, 60s)) << rig.logText();
    std::this_thread::sleep_for(300ms);
    rig.app->Cancel();
    // The run ends once the tablet undid the install (bounded on the desktop's side).
    ASSERT_EQ(run.wait_for(120s), std::future_status::ready);
    auto st = run.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isCancellation()) << st.error().text();
    EXPECT_EQ(st.error().text(), p.error);
    // The user's own Cancel is said as such; what the tablet did is the line before it.
    EXPECT_EQ(rig.messages().back(), "✗ Install Veyra cancelled") << rig.logText();
    EXPECT_TRUE(contains(rig.logText(), "  ✓ Undone: no unchecked drop-in in either layer of /etc")) << rig.logText();
    if (*p.fault) {
      ASSERT_EQ(sim.control("fault " + n + " restore"), 0);
    }
    // The page reads the tablet again after every task: the user's Cancel left
    // the connection as it was, with no word of a lost link.
    rig.clearLog();
    auto again = rig.app->Probe();
    ASSERT_TRUE(again) << again.error().text() << rig.logText();
    EXPECT_FALSE(contains(rig.logText(), "Connection lost")) << rig.logText();
    // Nothing of ours keeps running; the interface comes back.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(sim.exec("ps -eo args | grep -E '^(tar -x|bash -s|sh -c .*tar)|QMLDIFF|guard' | grep -v grep; true"), "");
    EXPECT_EQ(sim.exec("for p in $(pidof xochitl); do tr '\\0' '\\n' < /proc/$p/environ | grep QMLDIFF_HASHTAB_CREATE; done; true"), "");
    EXPECT_TRUE(xochitlRunning(sim, 20s));
  }
  rig.clearLog();
  auto st = rig.app->RunVeyra();
  ASSERT_TRUE(st) << st.error().text() << rig.logText();
  EXPECT_TRUE(xochitlRunning(sim));
}

// An update cut at the steps where the old injection, or the new unchecked one,
// could stay in force: the tablet is left on its stock start in both layers of
// /etc, now and after a reboot, and the report says what the tablet did.
TEST(Cancel, UpdateCutAtAnyStepLeavesNoUncheckedInjection) {
  SimTablet sim;
  START_TABLET(sim, "cut56", "--profile rmpp");
  Rig rig;
  CONNECT_AND_OPEN(rig, sim, factoryBundle("ok", "aarch64"));
  ASSERT_TRUE(rig.app->RunVeyra()) << rig.logText();

  struct Point {
    const char* waitFor;
    const char* fault;
  } points[] = {{"Transferring files (", "slow 400"},
                {"  → Stage 5/6: writing the final drop-in...", ""},
                {"    → starting xochitl (drop-in takes effect)...", ""}};
  for (const auto& p : points) {
    SCOPED_TRACE(p.waitFor);
    std::string n = sim.name();
    if (*p.fault) {
      ASSERT_EQ(sim.control(std::string("fault ") + n + " " + p.fault), 0);
    }
    rig.clearLog();
    auto run = std::async(std::launch::async, [&] { return rig.app->RunVeyra(); });
    ASSERT_TRUE(rig.waitForLine(p.waitFor, 120s)) << rig.logText();
    std::this_thread::sleep_for(200ms);
    rig.app->Cancel();
    ASSERT_EQ(run.wait_for(120s), std::future_status::ready);
    auto st = run.get();
    if (*p.fault) {
      ASSERT_EQ(sim.control("fault " + n + " restore"), 0);
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isCancellation());
    EXPECT_EQ(st.error().text(), kCancelled);
    for (std::string_view internal : {"abort_safe", "context canceled"})
      EXPECT_FALSE(contains(rig.logText(), std::string("✗ Install Veyra failed: ") + std::string(internal)));

    // The page reads the tablet again after every task: the user's Cancel left
    // the connection as it was, with no word of a lost link.
    rig.clearLog();
    auto again = rig.app->Probe();
    ASSERT_TRUE(again) << again.error().text() << rig.logText();
    EXPECT_FALSE(contains(rig.logText(), "Connection lost")) << rig.logText();

    EXPECT_EQ(jobState(sim), "undone\n");
    EXPECT_EQ(xochitlDropins(sim), "");
    EXPECT_EQ(sim.exec("stat -c %a /tmp"), "1777\n");
    ASSERT_TRUE(xochitlRunning(sim, 30s));
    EXPECT_EQ(xochitlMaps(sim), "");
    // The compiled patches are whole files or none: nothing half-written at the top level.
    EXPECT_EQ(sim.exec("ls -a /home/root/xovi/exthome/qt-resource-rebuilder | grep -E '^\\.compiling$|\\.new$'; true"), "");
  }
  // The next boot starts stock, too.
  ASSERT_TRUE(sim.reboot());
  EXPECT_EQ(xochitlDropins(sim), "");
  ASSERT_TRUE(xochitlRunning(sim, 60s));
  EXPECT_EQ(xochitlMaps(sim), "");

  rig.clearLog();
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  auto st = rig.app->RunVeyra();
  ASSERT_TRUE(st) << st.error().text() << rig.logText();
  EXPECT_EQ(jobState(sim), "done\n");
  ASSERT_TRUE(xochitlRunning(sim));
  EXPECT_TRUE(contains(xochitlMaps(sim), "/home/root/xovi/xovi.so"));
}

// A lost link during the last stage: the script does not die at its next line;
// it finishes (or undoes) by itself, and the desktop reports what the tablet did.
TEST(Cancel, LinkLostDuringTheStagesTheTabletFinishesOnItsOwn) {
  SimTablet sim;
  START_TABLET(sim, "cut", "--profile rmppm");
  Rig rig;
  CONNECT_AND_OPEN(rig, sim, factoryBundle("ok", "aarch64"));
  auto run = std::async(std::launch::async, [&] { return rig.app->RunVeyra(); });
  ASSERT_TRUE(rig.waitForLine("  → Stage 2/6: hashtab", 180s)) << rig.logText();
  std::string n = sim.name();
  ASSERT_EQ(sim.control("fault " + n + " cut"), 0);
  // The client gives up on the dead link by itself; a bound in case it does not.
  if (run.wait_for(300s) != std::future_status::ready) rig.app->Cancel();
  ASSERT_EQ(run.wait_for(150s), std::future_status::ready);
  auto st = run.get();
  ASSERT_EQ(sim.control("fault " + n + " restore"), 0);

  // The tablet settles: finished or undone, never left running.
  std::string state;
  for (int i = 0; i < 120; ++i) {
    state = jobState(sim);
    if (state != "running\n") break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(state == "done\n" || state == "undone\n") << state;
  ASSERT_TRUE(xochitlRunning(sim, 30s));
  if (state == "done\n") {
    EXPECT_EQ(xochitlDropins(sim),
              "upper:zz-tovikan.conf\nupper:zz-veyra.conf\nlower:zz-tovikan.conf\nlower:zz-veyra.conf\n");
    EXPECT_TRUE(contains(xochitlMaps(sim), "/home/root/xovi/xovi.so"));
  } else {
    EXPECT_EQ(xochitlDropins(sim), "");
    EXPECT_EQ(xochitlMaps(sim), "");
  }
  // Never a rollback the tablet did not make.
  if (!st) {
    EXPECT_FALSE(contains(st.error().text(), "rolled back")) << st.error().text();
    if (state == "done\n") {
      EXPECT_FALSE(contains(st.error().text(), "undone")) << st.error().text();
    }
  }
  // The next install reads the outcome back from the tablet's record first.
  rig.clearLog();
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  auto again = rig.app->RunVeyra();
  ASSERT_TRUE(again) << again.error().text() << rig.logText();
  if (!st) {
    EXPECT_TRUE(contains(rig.logText(), state == "done\n" ? "The previous install had finished on the tablet"
                                                         : "The previous install did not finish; the tablet undid it"))
        << rig.logText();
  }
}

// ---- full disks

std::string translationsSum(const SimTablet& sim) {
  return sim.exec("cd /usr/share/remarkable/xochitl/translations && ls -a && md5sum reMarkable_*.qm");
}

TEST(FullDisk, RefusedUpFrontOrUndoneWithTheFirmwareFilesKept) {
  SimTablet sim;
  START_TABLET(sim, "full", "--profile rm2");
  const std::string n = sim.name();
  ASSERT_EQ(sim.exec("cd /usr/share/remarkable/xochitl/translations && for L in ko zh_TW; do "
                     "echo stock-$L > reMarkable_$L.qm; done"),
            "");
  const std::string stock = translationsSum(sim);
  Rig rig;

  // / full before the install: the probe saw it, so nothing starts.
  ASSERT_EQ(sim.control("fault " + n + " fill /"), 0);
  CONNECT_AND_OPEN(rig, sim, factoryBundle("ok", "armv7l"));
  auto st = rig.app->RunVeyra();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("not enough free space on the tablet's / file system: the install needs "))
      << st.error().text();
  EXPECT_TRUE(contains(st.error().text(), " MB are free; nothing on the device was changed")) << st.error().text();
  EXPECT_EQ(sim.exec("test -e /home/root/tovikan || echo no-kit"), "no-kit\n");
  EXPECT_EQ(translationsSum(sim), stock);

  // Filling after the probe (stale figures): / before the install, /home while
  // the files travel (a slow link keeps the transfer going). The firmware's files
  // stay as they were, the message says which disk is full, and the tablet starts stock.
  for (const char* fs : {"/", "/home"}) {
    SCOPED_TRACE(fs);
    const bool during = std::string(fs) == "/home";
    ASSERT_EQ(sim.control("fault " + n + " unfill /"), 0);
    ASSERT_EQ(sim.control("fault " + n + " unfill /home"), 0);
    rig.clearLog();
    ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
    if (!during) {
      ASSERT_EQ(sim.control("fault " + n + " fill " + fs), 0);
    } else {
      ASSERT_EQ(sim.control("fault " + n + " slow 300"), 0);
    }
    auto run = std::async(std::launch::async, [&] { return rig.app->RunVeyra(); });
    if (during) {
      ASSERT_TRUE(rig.waitForLine("Transferring files (", 120s)) << rig.logText();
      ASSERT_EQ(sim.control("fault " + n + " fill " + fs), 0);
      ASSERT_EQ(sim.control("fault " + n + " restore"), 0);
    }
    ASSERT_EQ(run.wait_for(300s), std::future_status::ready);
    st = run.get();
    ASSERT_EQ(sim.control(std::string("fault ") + n + " unfill " + fs), 0);
    ASSERT_FALSE(st) << rig.logText();
    EXPECT_TRUE(st.error().text().starts_with(std::string("the tablet's ") + fs + " file system is full ("))
        << st.error().text() << "\n" << rig.logText();
    EXPECT_TRUE(contains(st.error().text(), "the install was undone on the tablet")) << st.error().text();
    EXPECT_EQ(translationsSum(sim), stock);
    EXPECT_EQ(sim.exec("f=/home/root/tovikan/.last_fw_version; test -e $f && ! test -s $f && echo empty-marker; true"), "");
    EXPECT_EQ(xochitlDropins(sim), "");
    EXPECT_EQ(jobState(sim), "undone\n");
    EXPECT_TRUE(xochitlRunning(sim, 30s));
  }
}

// ---- the record's own undo

// AppLoad comes from /tmp, another file system, into extensions.d, which xovi
// loads whole: a script killed at any moment, or a full /home, must leave the
// installed extension or the whole new one there, and nothing else.
TEST(Appload, KilledOrOutOfSpaceLeavesAWholeExtension) {
  SimTablet sim;
  START_TABLET(sim, "appl", "--profile rmpp");
  std::ifstream in(std::string(VEYRA_SOURCE_DIR) + "/src/deploy/scripts/appload.sh");
  std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(script.empty());
  ASSERT_EQ(sim.exec("cat > /home/root/appload-test.sh <<'VEYRA_EOF'\n" + script + "\nVEYRA_EOF"), "");
  const std::string prepare =
      "mkdir -p /home/root/xovi/extensions.d && echo old-appload > /home/root/xovi/extensions.d/appload.so && "
      "head -c 48000000 /dev/zero | tr '\\0' x > /tmp/appload.so && echo s > /tmp/qtfb-shim.so && "
      "echo s > /tmp/qtfb-shim-32bit.so && md5sum < /tmp/appload.so > /home/root/new.md5";
  // What extensions.d holds: "old", "new" or "broken", and any other entry.
  const std::string judge =
      "cd /home/root/xovi/extensions.d && ls -A | grep -v '^appload.so$'; "
      "if [ \"$(cat appload.so)\" = old-appload ]; then echo old; "
      "elif md5sum < appload.so | cmp -s - /home/root/new.md5; then echo new; else echo broken; fi";

  for (const char* wait : {"0.2", "0.5", "1", "2"}) {
    SCOPED_TRACE(wait);
    ASSERT_EQ(sim.exec(prepare), "");
    sim.exec(std::string("setsid bash /home/root/appload-test.sh </dev/null >/dev/null 2>&1 & p=$!; sleep ") + wait +
             "; kill -KILL -- -$p 2>/dev/null; sleep 0.5");
    std::string got = sim.exec(judge);
    EXPECT_TRUE(got == "old\n" || got == "new\n") << got;
  }

  ASSERT_EQ(sim.exec(prepare), "");
  ASSERT_EQ(sim.control("fault " + sim.name() + " fill /home"), 0);
  int rc = 0;
  sim.exec("bash /home/root/appload-test.sh", &rc);
  ASSERT_EQ(sim.control("fault " + sim.name() + " unfill /home"), 0);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(sim.exec(judge), "old\n");
}

// The undo says it is incomplete when the persistent layer cannot be reached,
// and a rollback leaves no unchecked drop-in in the persistent layer even when
// the scripts' usual mount point is blocked.
TEST(Undo, ReportsOnlyWhatItDid) {
  SimTablet sim;
  START_TABLET(sim, "undo", "--profile rmpp");
  Rig rig;
  CONNECT_AND_OPEN(rig, sim, factoryBundle("ok", "aarch64"));
  ASSERT_TRUE(rig.app->RunVeyra()) << rig.logText();

  // An update that fails in stage 4 while /tmp/lc cannot be made.
  ASSERT_EQ(sim.exec("touch /tmp/lc"), "");
  ASSERT_TRUE(rig.app->OpenBundle(factoryBundle("qmd-miss", "aarch64")));
  rig.clearLog();
  auto st = rig.app->RunVeyra();
  ASSERT_FALSE(st);
  ASSERT_EQ(sim.exec("rm -f /tmp/lc"), "");
  EXPECT_FALSE(contains(st.error().text(), "rolled back")) << st.error().text();
  EXPECT_TRUE(contains(st.error().text(), "the install was undone on the tablet")) << st.error().text();
  EXPECT_EQ(xochitlDropins(sim), "");
  EXPECT_TRUE(xochitlRunning(sim, 30s));

  // The record's undo with the persistent layer out of reach and a drop-in in it.
  ASSERT_EQ(sim.exec("sed -i 's/^state=.*/state=running/' /home/root/.veyra-job/veyra.state && "
                     "mkdir -p /tmp/chk && mount --bind / /tmp/chk && mkdir -p /tmp/chk/etc/systemd/system/xochitl.service.d && "
                     "echo '[Service]' > /tmp/chk/etc/systemd/system/xochitl.service.d/zz-tovikan.conf && "
                     "umount /tmp/chk && rmdir /tmp/chk && touch /tmp/veyra-job-lc"),
            "");
  int rc = 0;
  std::string out = sim.exec("UI_LANG=en bash /home/root/.veyra-job/job.sh undo test", &rc);
  EXPECT_NE(rc, 0) << out;
  EXPECT_TRUE(contains(out, "  ✗ Undo incomplete: ")) << out;
  EXPECT_EQ(jobState(sim), "undo-incomplete\n");
  ASSERT_EQ(sim.exec("rm -f /tmp/veyra-job-lc"), "");
}

}  // namespace
