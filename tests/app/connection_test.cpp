// The device connection of App against simulated tablets: connect, probe,
// reconnect after a reboot, giving up, and the default USB address inside the
// tablet's client namespace. Needs root; skips with the reason otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "fake_shell.h"
#include "i18n/i18n.h"
#include "keyring_session.h"
#include "platform/credentials.h"
#include "probe/probe.h"
#include "sim_tablet.h"
#include "sshx/client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::FakeShell;
using simtest::SimTablet;

namespace app {
class AppTestPeer {
 public:
  static std::shared_ptr<sshx::Client> client(App& a) { return a.client_; }
  static std::shared_ptr<const probe::Info> info(App& a) { return a.info_; }
  static std::string host(App& a) { return a.host_; }
  static void setHost(App& a, std::string h) { a.host_ = std::move(h); }
  static void setAppKey(App& a, std::shared_ptr<sshx::AppKey> k) { a.appKey_ = std::move(k); }
};
}  // namespace app
using Peer = app::AppTestPeer;

namespace {

// The user's own ~/.ssh keys must not log in for these tests: a home of our own.
const std::string kHome = simtest::privateHome("conn");

// Log lines without time stamps; host-key trust has its own tests and lines.
std::vector<std::string> messages(FakeShell& shell) {
  std::vector<std::string> out;
  for (auto& l : shell.logLines()) {
    std::string m = l.size() > 10 ? l.substr(10) : l;
    if (!m.starts_with("First connection to ")) out.push_back(m);
  }
  return out;
}
// The "conn" events the page follows the connection by, as "state host".
std::vector<std::string> connEvents(FakeShell& shell) {
  std::lock_guard lk(shell.mu);
  std::vector<std::string> out;
  for (auto& e : shell.events)
    if (e.name == "conn") out.push_back(e.payload["state"].get<std::string>() + " " + e.payload["host"].get<std::string>());
  return out;
}
size_t indexOf(const std::vector<std::string>& lines, std::string_view prefix, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].starts_with(prefix)) return i;
  return std::string::npos;
}
size_t countOf(const std::vector<std::string>& lines, std::string_view prefix) {
  size_t n = 0;
  for (auto& l : lines) n += l.starts_with(prefix);
  return n;
}

// A unique tablet name per test process, short enough for the simulator.
std::string tabletName(const std::string& tag) { return simtest::tabletName("cn", tag); }

struct Rig {
  fs::path dir;
  FakeShell shell;
  std::unique_ptr<app::App> app;
  core::CancelFn cancelApp;
  explicit Rig(app::ConnectionTimings t = {}) {
    char tmpl[] = "/tmp/veyra-conn-test-XXXXXX";
    dir = mkdtemp(tmpl);
    app::Options o;
    o.baseDir = dir.string();
    o.timings = t;
    app = std::make_unique<app::App>(shell, o);
    auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
    cancelApp = cancel;
    app->startup(ctx);
    shell.events.clear();
    i18n::Set("en");
    sshx::SetExtraSigners({});
  }
  ~Rig() {
    app->shutdown();
    cancelApp();
    fs::remove_all(dir);
    i18n::Set("zh");
    sshx::SetExtraSigners({});
  }
};

// Skips where the simulator cannot run; a simulator that fails to start a
// tablet is a failure.
#define START_TABLET(sim, tag, args) START_SIM_TABLET(sim, tabletName(tag), args)

// ---- probe against each profile

struct ProfileCase {
  const char *profile, *key, *model, *arch, *fw, *img, *res, *slot, *secboot;
  bool lse;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.profile; }
class ProbeProfile : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProbeProfile, RecordMatchesTheTablet) {
  const auto& c = GetParam();
  SimTablet sim;
  START_TABLET(sim, c.profile, std::string("--profile ") + c.profile);
  ASSERT_EQ(sim.exec("echo 1 > /sys/devices/platform/lpgpr/roota_errcnt; echo 2 > /sys/devices/platform/lpgpr/rootb_errcnt"), "");
  int rc = 0;
  std::string df = sim.exec("df -kP / | tail -n 1 | awk '{print $4}'; df -kP /home | tail -n 1 | awk '{print $4}'", &rc);
  ASSERT_EQ(rc, 0) << df;
  long rootKiB = 0, homeKiB = 0;
  ASSERT_EQ(sscanf(df.c_str(), "%ld %ld", &rootKiB, &homeKiB), 2) << df;

  Rig rig;
  auto info = rig.app->Connect(sim.addr(), sim.password(), false);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->ModelKey, c.key);
  EXPECT_EQ(info->Model, c.model);
  EXPECT_EQ(info->Arch, c.arch);
  EXPECT_EQ(info->FWVersion, c.fw);
  EXPECT_EQ(info->IMGVersion, c.img);
  EXPECT_EQ(info->Resolution, c.res);
  EXPECT_EQ(info->ActiveSlot, c.slot);
  EXPECT_EQ(info->NextBoot, c.slot);
  EXPECT_EQ(info->Secboot, c.secboot);
  EXPECT_EQ(info->HasLSE, c.lse);
  EXPECT_EQ(info->ErrcntA, 1);
  EXPECT_EQ(info->ErrcntB, 2);
  // Free space moves a little while the tablet runs; a few MiB either way.
  EXPECT_NEAR(info->RootFreeMB, rootKiB / 1024, 4);
  EXPECT_NEAR(info->HomeFreeMB, homeKiB / 1024, 4);
  EXPECT_GT(info->HomeFreeMB, 0);
  EXPECT_TRUE(info->XochitlActive);
  EXPECT_FALSE(info->VeyraActive);
  EXPECT_FALSE(info->InAndroidMode);
  EXPECT_FALSE(info->HaveXovi);
  EXPECT_FALSE(info->TovikInstalled);
  EXPECT_EQ(info->ForeignLauncher, "");
  EXPECT_EQ(info->FWID(), std::string(c.fw) + "-" + c.img);

  // The record is kept and summarised.
  ASSERT_TRUE(Peer::info(*rig.app));
  EXPECT_EQ(*Peer::info(*rig.app), *info);
  auto log = messages(rig.shell);
  std::string summary = core::format(
      "Device: %s / %s / firmware %s / slot %s / mode reMarkable / rootfs free %dMB / home free %dMB", c.model,
      c.arch, c.fw, c.slot, info->RootFreeMB, info->HomeFreeMB);
  EXPECT_NE(std::find(log.begin(), log.end(), summary), log.end()) << ::testing::PrintToString(log);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ProbeProfile,
    ::testing::Values(ProfileCase{"rm2", "rm2", "reMarkable 2", "armv7l", "20250612101530", "3.20.0.92", "1404,1872",
                                  "", "locked", false},
                      ProfileCase{"rmpp", "rmpp", "reMarkable Paper Pro", "aarch64", "20260702000000", "3.28.0.130",
                                  "2160,2880", "/dev/mmcblk0p2", "unlocked", true},
                      ProfileCase{"rmppm", "rmppm", "reMarkable Paper Pro Move", "aarch64", "20260702000000",
                                  "3.28.0.130", "1696,954", "/dev/mmcblk0p2", "unlocked", true}),
    [](const auto& info) { return std::string(info.param.profile); });

TEST(ProbeDevice, InstalledComponentsDropInsAndTheStore) {
  SimTablet sim;
  START_TABLET(sim, "comp", "--profile rmpp");
  Rig rig;
  // A xovi without its resource rebuilder is no usable xovi.
  ASSERT_EQ(sim.exec("mkdir -p /home/root/xovi/extensions.d && touch /home/root/xovi/xovi.so"), "");
  auto first = rig.app->Connect(sim.addr(), sim.password(), false);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->HaveXovi);

  int rc = 0;
  std::string out = sim.exec(R"(set -e
touch /home/root/xovi/extensions.d/qt-resource-rebuilder.so
mkdir -p /home/root/tovikan/bin /home/root/tovikan/veyra/shell
touch /home/root/tovikan/veyra/shell/Veyra.qml /home/root/tovikan/veyra/.primary
echo 20260702000000-3.28.0.130 > /home/root/tovikan/.last_fw_version
echo v1.2.0 > /home/root/tovikan/.veyra_version
echo 12 > /home/root/tovikan/.langpack_version
d=/etc/systemd/system/xochitl.service.d
mkdir -p $d
printf '[Service]\nExecStart=\nExecStart=/opt/other/launch\n' > $d/other.conf
printf '[Service]\nExecStart=\n' > $d/clear-only.conf
printf '[Service]\n  ExecStart=/opt/b\n' > $d/indented.conf
printf '[Service]\nEnvironment=A=1\n' > $d/env-only.conf
printf '[Service]\nExecStart=/home/root/tovikan/start\n' > $d/zz-veyra.conf
printf '[Service]\nExecStart=/home/root/tovikan/start\n' > $d/tovikan.conf
printf '[Service]\nExecStart=/home/root/tovikan/start\n' > $d/zz-tovikan.conf
mkdir $d/dir.conf
printf '[Service]\nExecStart=/bin/sleep 100000\n' > /etc/systemd/system/slatehaven.service
systemctl daemon-reload
systemctl start slatehaven
# The tablets' BusyBox wget knows --timeout; this machine's build, which the
# simulator runs, does not: a wrapper in front of it drops the option.
# (/usr/bin/wget is BusyBox's link: replaced, not written through)
rm -f /usr/bin/wget
printf '#!/bin/sh\nfor a; do shift; case $a in --timeout=*) ;; *) set -- "$@" "$a" ;; esac; done\nexec /bin/busybox wget "$@"\n' > /usr/bin/wget
chmod 755 /usr/bin/wget
mkdir -p /tmp/www/veyra
printf '{"apps":[{"id":"reader","version":"1.0"},{"id":"langpack","version":"14"},{"id":"langpack","version":"99"}]}' > /tmp/www/veyra/store
busybox httpd -p 127.0.0.1:8080 -h /tmp/www
)", &rc);
  ASSERT_EQ(rc, 0) << out;

  auto info = rig.app->Probe();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->HaveXovi);
  EXPECT_TRUE(info->TovikInstalled);
  EXPECT_TRUE(info->VeyraInstalled);
  EXPECT_TRUE(info->VeyraActive);
  EXPECT_TRUE(info->XochitlActive);
  EXPECT_EQ(info->TovikFW, "20260702000000-3.28.0.130");
  EXPECT_EQ(info->VeyraVersion, "v1.2.0");
  EXPECT_EQ(info->LangpackVersion, "12");
  EXPECT_EQ(info->LangpackLatest, "14");  // the first langpack entry
  // The shell's order is alphabetical; ours and bare clears are left out.
  EXPECT_EQ(info->ForeignLauncher, "indented.conf other.conf");

  // A store that answers something else offers nothing, and says nothing.
  ASSERT_EQ(sim.exec("echo 'not json' > /tmp/www/veyra/store"), "");
  rig.shell.events.clear();
  info = rig.app->Probe();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->LangpackLatest, "");
  EXPECT_EQ(messages(rig.shell).size(), 1u);  // only the summary
}

TEST(ProbeDevice, AndroidModeByKeyWithoutPassword) {
  SimTablet sim;
  START_TABLET(sim, "andr", "--profile rmppm --android");
  Rig rig;
  auto key = sshx::LoadOrCreateAppKey((rig.dir / "veyra-assistant").string());
  ASSERT_TRUE(key) << key.error().text();
  sshx::SetExtraSigners({(*key)->signer});
  Peer::setAppKey(*rig.app, *key);
  // Installed earlier from the stock system; a mode the installer would change.
  int rc = 0;
  std::string out = sim.exec("mkdir -p /home/root/.ssh && printf '%s\\n' " + simtest::shellWord((*key)->Public()) +
                                 " > /home/root/.ssh/authorized_keys && chmod 644 /home/root/.ssh/authorized_keys",
                             &rc);
  ASSERT_EQ(rc, 0) << out;

  auto info = rig.app->Connect(sim.addr(), "", false);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->InAndroidMode);
  EXPECT_FALSE(info->VeyraActive);
  EXPECT_FALSE(info->XochitlActive);
  EXPECT_EQ(info->ModelKey, "rmppm");
  auto log = messages(rig.shell);
  EXPECT_NE(indexOf(log, "Device: reMarkable Paper Pro Move / aarch64 / firmware "), std::string::npos);
  EXPECT_NE(log.back().find("/ mode Android /"), std::string::npos) << log.back();
  // No key installation was tried in Android mode.
  EXPECT_EQ(sim.exec("stat -c %a /home/root/.ssh/authorized_keys"), "644\n");
  EXPECT_EQ(indexOf(log, "Installed the assistant"), std::string::npos);
  EXPECT_EQ(indexOf(log, "Failed to install"), std::string::npos);
}

// ---- connect, key, disconnect

TEST(Connect, LogOrderKeyOnceAndReplacement) {
  apptest::KeyringSession keyring;
  if (auto why = keyring.start(); !why.empty()) GTEST_SKIP() << "no private Secret Service: " << why;
  SimTablet sim;
  START_TABLET(sim, "conn", "--profile rmpp");
  Rig rig;
  auto key = sshx::LoadOrCreateAppKey((rig.dir / "veyra-assistant").string());
  ASSERT_TRUE(key) << key.error().text();
  sshx::SetExtraSigners({(*key)->signer});
  Peer::setAppKey(*rig.app, *key);

  auto info = rig.app->Connect(" " + sim.addr() + " ", sim.password(), true);
  ASSERT_TRUE(info) << info.error().text();
  // The password is saved beside the connection, which never waits for the
  // keychain: its line comes when the keychain has answered.
  const std::string saved = "Password saved to the system keychain (" + sim.addr() + ")";
  for (auto until = std::chrono::steady_clock::now() + 20s;
       indexOf(messages(rig.shell), saved) == std::string::npos && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  auto log = messages(rig.shell);
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "Connected to " + sim.addr() + ":22");
  EXPECT_EQ(countOf(log, saved), 1u) << ::testing::PrintToString(log);
  std::erase(log, saved);
  EXPECT_TRUE(log[1].starts_with("Device: reMarkable Paper Pro / aarch64 /")) << log[1];
  EXPECT_TRUE(log[2].starts_with("Installed the assistant's SSH public key on the device")) << log[2];
  EXPECT_EQ(Peer::host(*rig.app), sim.addr());
  EXPECT_EQ(rig.app->LoadPassword(sim.addr()), sim.password());
  for (auto& l : log) EXPECT_EQ(l.find(sim.password()), std::string::npos) << l;

  // Connecting again closes the first connection and leaves the key alone.
  auto old = Peer::client(*rig.app);
  rig.shell.events.clear();
  info = rig.app->Connect(sim.addr(), "", false);  // by the installed key now
  ASSERT_TRUE(info) << info.error().text();
  log = messages(rig.shell);
  ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "Connected to " + sim.addr() + ":22");
  EXPECT_TRUE(log[1].starts_with("Device: ")) << log[1];
  EXPECT_NE(Peer::client(*rig.app), old);
  auto [res, st] = old->Run(core::Context::background(), "true");
  EXPECT_FALSE(st) << "the replaced connection still runs commands";
  std::string keyField = (*key)->Public().substr(12, (*key)->Public().rfind(' ') - 12);
  EXPECT_EQ(sim.exec("grep -cF " + simtest::shellWord(keyField) + " /home/root/.ssh/authorized_keys"), "1\n");

  // A refused login leaves nothing connected, and the record of the last probe.
  sshx::SetExtraSigners({});
  rig.shell.events.clear();
  // Shell text in a password is only ever a password.
  auto bad = rig.app->Connect(sim.addr(), "x'; touch /tmp/pwned; echo '$(touch /tmp/pwned2)", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(sim.exec("ls /tmp/pwned /tmp/pwned2 2>/dev/null | wc -l"), "0\n");
  EXPECT_TRUE(bad.error().is(core::ErrorKind::BadPassword)) << bad.error().text();
  log = messages(rig.shell);
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "Connection failed: " + sshx::BadPasswordError().text());
  EXPECT_EQ(Peer::client(*rig.app), nullptr);
  EXPECT_NE(Peer::info(*rig.app), nullptr);
  rig.shell.events.clear();
  auto probe = rig.app->Probe();
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().text(), "no device connected");
  EXPECT_EQ(messages(rig.shell), std::vector<std::string>{"Probe failed: no device connected"});

  // The page's calls: arguments checked, the record as JSON in its key order.
  auto wrongArgs = app::dispatch(*rig.app, "Connect", nlohmann::ordered_json::array({sim.addr(), sim.password()}));
  ASSERT_FALSE(wrongArgs);
  EXPECT_EQ(wrongArgs.error().text(), "argument 3 of Connect must be true or false");
  auto viaPage = app::dispatch(*rig.app, "Connect", nlohmann::ordered_json::array({sim.addr(), sim.password(), false}));
  ASSERT_TRUE(viaPage) << viaPage.error().text();
  EXPECT_EQ(viaPage->begin().key(), "arch");
  EXPECT_EQ((*viaPage)["modelKey"], "rmpp");
  auto probed = app::dispatch(*rig.app, "Probe", nlohmann::ordered_json::array());
  ASSERT_TRUE(probed) << probed.error().text();
  EXPECT_EQ((*probed)["model"], "reMarkable Paper Pro");
  auto pw = app::dispatch(*rig.app, "LoadPassword", nlohmann::ordered_json::array({sim.addr()}));
  ASSERT_TRUE(pw);
  EXPECT_EQ(*pw, sim.password());
  ASSERT_TRUE(app::dispatch(*rig.app, "Disconnect", nlohmann::ordered_json::array()));

  // Disconnect with nothing open says nothing; with a connection it clears all.
  rig.shell.events.clear();
  rig.app->Disconnect();
  EXPECT_TRUE(rig.shell.logLines().empty());
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  rig.shell.events.clear();
  rig.app->Disconnect();
  EXPECT_EQ(messages(rig.shell), std::vector<std::string>{"Disconnected"});
  EXPECT_EQ(Peer::client(*rig.app), nullptr);
  EXPECT_EQ(Peer::info(*rig.app), nullptr);
  EXPECT_EQ(Peer::host(*rig.app), "");
}

TEST(Connect, ProbeAndKeyFailuresKeepTheConnection) {
  SimTablet sim;
  START_TABLET(sim, "fail", "--profile rmpp");
  auto keyDir = fs::path(kHome) / "key";
  auto key = sshx::LoadOrCreateAppKey(keyDir.string());
  ASSERT_TRUE(key) << key.error().text();
  {
    // A probe that cannot finish in time: the error goes back, the connection stays.
    app::ConnectionTimings t;
    t.probe = 1ms;
    Rig rig(t);
    Peer::setAppKey(*rig.app, *key);
    auto r = rig.app->Connect(sim.addr(), sim.password(), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context deadline exceeded");
    auto log = messages(rig.shell);
    EXPECT_EQ(log, (std::vector<std::string>{"Connected to " + sim.addr() + ":22",
                                             "Probe failed: context deadline exceeded"}));
    EXPECT_NE(Peer::client(*rig.app), nullptr);
    EXPECT_EQ(Peer::info(*rig.app), nullptr);
    // No key installation after a failed probe.
    std::string keyField = (*key)->Public().substr(12, (*key)->Public().rfind(' ') - 12);
    EXPECT_EQ(sim.exec("grep -cF " + simtest::shellWord(keyField) + " /home/root/.ssh/authorized_keys"), "0\n");
  }
  {
    // authorized_keys cannot be written: logged, and the connection is still made.
    ASSERT_EQ(sim.exec("rm -rf /home/root/.ssh && touch /home/root/.ssh"), "");
    Rig rig;
    Peer::setAppKey(*rig.app, *key);
    auto r = rig.app->Connect(sim.addr(), sim.password(), false);
    ASSERT_TRUE(r) << r.error().text();
    auto log = messages(rig.shell);
    ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
    // A Paper Pro has no Android mode: the line does not speak of one.
    EXPECT_TRUE(log[2].starts_with("Failed to install the assistant public key: ")) << log[2];
    EXPECT_NE(Peer::client(*rig.app), nullptr);
  }
}

// ---- reconnect

TEST(Reconnect, AfterARebootTheTaskRunsOnTheNewConnection) {
  SimTablet sim;
  START_TABLET(sim, "boot", "--profile rmppm");
  app::ConnectionTimings t;
  t.reconnectWait = 1s;
  Rig rig(t);
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  auto old = Peer::client(*rig.app);
  ASSERT_EQ(sim.control("reboot " + sim.name() + " --down 1"), 0);

  rig.shell.events.clear();
  std::string uptime;
  auto st = rig.app->runTask("check", [&](const core::Ctx& ctx) -> core::Status {
    auto c = Peer::client(*rig.app);
    auto [res, err] = c->Run(ctx, "echo ran");
    if (!err) return err;
    uptime = res.Stdout;
    return {};
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(uptime, "ran\n");
  EXPECT_NE(Peer::client(*rig.app), old);
  auto log = messages(rig.shell);
  size_t lost = indexOf(log, "Connection lost (the device may have rebooted); reconnecting to " + sim.addr() + " ...");
  size_t conn = indexOf(log, "Connected to " + sim.addr() + ":22");
  size_t start = indexOf(log, "===== check started =====");
  ASSERT_NE(lost, std::string::npos) << ::testing::PrintToString(log);
  ASSERT_NE(start, std::string::npos) << ::testing::PrintToString(log);
  EXPECT_LT(lost, conn);
  EXPECT_LT(conn, start);
  EXPECT_EQ(log.back(), "✓ check done");
  // A reconnect neither probes nor installs a key.
  EXPECT_EQ(countOf(log, "Device: "), 0u);
  EXPECT_EQ(connEvents(rig.shell), (std::vector<std::string>{"reconnecting " + sim.addr(), "connected " + sim.addr()}));
}

TEST(Reconnect, RefusedNewHostKeyEndsTheReconnectAtOnce) {
  SimTablet sim;
  START_TABLET(sim, "hkey", "--profile rmpp");
  app::ConnectionTimings t;
  t.reconnectWait = 1s;
  Rig rig(t);
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  // The tablet comes back with another host key, and the user refuses it.
  int rc = 0;
  sim.exec("dropbearkey -t ed25519 -f /tmp/k >/dev/null 2>&1 && cat /tmp/k > /etc/dropbear/dropbear_ed25519_host_key && "
           "systemctl stop dropbear; kill $(pidof dropbear) 2>/dev/null; systemctl start dropbear",
           &rc);
  ASSERT_EQ(rc, 0);
  rig.shell.answer = "Refuse";
  rig.shell.events.clear();
  bool ran = false;
  auto st = rig.app->runTask("check", [&](const core::Ctx&) -> core::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(st.error().is(core::ErrorKind::HostKeyRejected)) << st.error().text();
  EXPECT_EQ(rig.shell.questions.size(), 1u) << "asked once, not once per attempt";
  auto log = messages(rig.shell);
  EXPECT_EQ(indexOf(log, "===== check started ====="), std::string::npos);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().starts_with("✗ check: automatic reconnect failed: ")) << log.back();
}

// The user reads the new fingerprints for longer than a dial may take, then
// trusts the key: the reconnect goes through.
TEST(Reconnect, HostKeyQuestionAnsweredLateStillConnects) {
  SimTablet sim;
  START_TABLET(sim, "late", "--profile rmpp");
  app::ConnectionTimings t;
  t.reconnectDial = 4s;
  t.reconnectWait = 1s;
  Rig rig(t);
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  int rc = 0;
  sim.exec("dropbearkey -t ed25519 -f /tmp/k >/dev/null 2>&1 && cat /tmp/k > /etc/dropbear/dropbear_ed25519_host_key && "
           "systemctl stop dropbear; kill $(pidof dropbear) 2>/dev/null; systemctl start dropbear",
           &rc);
  ASSERT_EQ(rc, 0);
  {
    std::lock_guard lk(rig.shell.mu);
    rig.shell.answerFirstButton = true;
    rig.shell.answerAfter = 8s;  // twice the dial's limit
  }
  rig.shell.events.clear();
  std::string out;
  auto st = rig.app->runTask("check", [&](const core::Ctx& ctx) -> core::Status {
    auto [res, err] = Peer::client(*rig.app)->Run(ctx, "echo ran");
    out = res.Stdout;
    return err;
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(out, "ran\n");
  EXPECT_EQ(rig.shell.questions.size(), 1u);
  auto log = messages(rig.shell);
  EXPECT_NE(indexOf(log, "Accepted the new host key of " + sim.addr() + ":22"), std::string::npos)
      << ::testing::PrintToString(log);
  EXPECT_EQ(log.back(), "✓ check done");
}

// While the tablet reboots the task runner reconnects with the lock let go:
// Probe answers meanwhile, and Cancel ends the reconnect and the task at once.
TEST(Reconnect, CancelEndsTheReconnectOfARebootingTablet) {
  SimTablet sim;
  START_TABLET(sim, "rbc", "--profile rmppm");
  Rig rig;  // the real timings: 6 x (15 s + 8 s)
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  auto reboot = std::async(std::launch::async, [&] { return sim.control("reboot " + sim.name() + " --down 40"); });
  // The task starts once the old connection is gone.
  auto old = Peer::client(*rig.app);
  bool gone = false;
  for (int i = 0; i < 150 && !gone; ++i) {
    auto [ctx, cancel] = core::Context::withTimeout(core::Context::background(), 2s);
    gone = !old->Run(ctx, "true").second;
    cancel();
    if (!gone) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(gone);
  rig.shell.events.clear();
  bool ran = false;
  auto task = std::async(std::launch::async, [&] {
    return rig.app->runTask("check", [&](const core::Ctx&) -> core::Status {
      ran = true;
      return {};
    });
  });
  auto reconnecting = [&] {
    return indexOf(messages(rig.shell), "Connection lost (the device may have rebooted); reconnecting to ") !=
           std::string::npos;
  };
  for (int i = 0; i < 600 && !reconnecting(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(reconnecting()) << ::testing::PrintToString(messages(rig.shell));
  std::this_thread::sleep_for(2s);  // inside a dial attempt or its wait

  // Other operations are not held up by the reconnect.
  auto probe = std::async(std::launch::async, [&] { return rig.app->Probe(); });
  ASSERT_EQ(probe.wait_for(5s), std::future_status::ready);
  auto pr = probe.get();
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().text(), "no device connected");

  auto cancelled = std::async(std::launch::async, [&] { rig.app->Cancel(); });
  ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready) << "Cancel waited for the reconnect";
  ASSERT_EQ(task.wait_for(5s), std::future_status::ready) << "the reconnect went on after Cancel";
  auto st = task.get();
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_EQ(st.error().text(), "context canceled");
  auto log = messages(rig.shell);
  EXPECT_EQ(indexOf(log, "===== check started"), std::string::npos) << ::testing::PrintToString(log);
  EXPECT_EQ(log.back(), "✗ check cancelled");
  EXPECT_EQ(reboot.get(), 0);

  // Nobody cancels now: the next task reconnects to the rebooted tablet as before.
  rig.app->Connect(sim.addr(), sim.password(), false);
  auto again = rig.app->runTask("again", [](const core::Ctx&) -> core::Status { return {}; });
  EXPECT_TRUE(again) << again.error().text();
}

// Accepts TCP connections on loopback and closes them at once, counting them:
// a stand-in for an address where no SSH server answers any more.
class CountingListener {
 public:
  CountingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (stop_) {
          close(c);
          return;
        }
        ++count_;
        close(c);
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int count() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Accepts TCP connections on loopback and never says a word: a dial to it hangs
// until its deadline or its context ends.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        std::lock_guard lk(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int c : held_) close(c);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t accepted() {
    std::lock_guard lk(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

// What the user does while a Connect is busy; each must answer at once and
// leave no connection behind.
struct Interruption {
  const char* name;
  std::function<void(app::App&)> act;
};
std::vector<Interruption> interruptions(const std::string& otherAddress) {
  return {
      {"Disconnect", [](app::App& a) { a.Disconnect(); }},
      {"Cancel", [](app::App& a) { a.Cancel(); }},
      // A second press on Connect (here to an address that refuses at once).
      {"Connect", [otherAddress](app::App& a) { (void)a.Connect(otherAddress, "pw", false); }},
  };
}

TEST(Connect, DisconnectCancelAndConnectAnswerWhileTheDialHangs) {
  SilentListener silent;
  CountingListener refusing;
  for (auto& in : interruptions(refusing.address())) {
    SCOPED_TRACE(in.name);
    Rig rig;  // the real 20 s dial
    const size_t before = silent.accepted();
    auto connect = std::async(std::launch::async, [&] { return rig.app->Connect(silent.address(), "pw", false); });
    for (int i = 0; i < 100 && silent.accepted() == before; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GT(silent.accepted(), before);
    std::this_thread::sleep_for(200ms);  // inside the handshake
    auto done = std::async(std::launch::async, [&] { in.act(*rig.app); });
    EXPECT_EQ(done.wait_for(1500ms), std::future_status::ready) << "waited for the dial";
    EXPECT_EQ(connect.wait_for(1500ms), std::future_status::ready) << "the dial went on";
    done.wait();
    auto r = connect.get();
    EXPECT_FALSE(r);
    EXPECT_EQ(Peer::client(*rig.app), nullptr);
  }
}

// The tablet shows a new host key while the user connects; the question stays
// open for seconds, and the user's other buttons answer meanwhile.
TEST(Connect, DisconnectCancelAndConnectAnswerWhileAHostKeyQuestionIsOpen) {
  SimTablet sim;
  START_TABLET(sim, "hkq", "--profile rmpp");
  CountingListener refusing;
  for (auto& in : interruptions(refusing.address())) {
    SCOPED_TRACE(in.name);
    Rig rig;
    ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
    int rc = 0;
    sim.exec("dropbearkey -t ed25519 -f /tmp/k >/dev/null 2>&1 && cat /tmp/k > /etc/dropbear/dropbear_ed25519_host_key && "
             "rm -f /tmp/k; systemctl stop dropbear; kill $(pidof dropbear) 2>/dev/null; systemctl start dropbear; "
             // systemd's start of a simple service returns before it listens
             "for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/22) 2>/dev/null && break; sleep 0.1; done",
             &rc);
    ASSERT_EQ(rc, 0);
    {
      std::lock_guard lk(rig.shell.mu);
      rig.shell.answerFirstButton = true;
      rig.shell.answerAfter = 5s;
    }
    auto asked = [&] {
      std::lock_guard lk(rig.shell.mu);
      return !rig.shell.questions.empty();
    };
    auto connect = std::async(std::launch::async, [&] { return rig.app->Connect(sim.addr(), sim.password(), false); });
    for (int i = 0; i < 300 && !asked(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(asked());
    auto done = std::async(std::launch::async, [&] { in.act(*rig.app); });
    EXPECT_EQ(done.wait_for(1500ms), std::future_status::ready) << "waited for the question";
    done.wait();
    // The trusted key still cannot bring back a connection the user left.
    auto r = connect.get();
    EXPECT_FALSE(r);
    EXPECT_EQ(Peer::client(*rig.app), nullptr);
  }
}

// Probe finds the tablet gone and reconnects; Disconnect does not wait for that.
TEST(Reconnect, ProbesReconnectDoesNotHoldUpDisconnect) {
  SimTablet sim;
  START_TABLET(sim, "prd", "--profile rmpp");
  app::ConnectionTimings t;
  t.aliveCheck = 2s;
  t.reconnectDial = 4s;
  t.reconnectWait = 50ms;
  Rig rig(t);
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  ASSERT_EQ(sim.control("stop " + sim.name()), 0);
  SilentListener silent;
  Peer::setHost(*rig.app, silent.address());
  auto probe = std::async(std::launch::async, [&] { return rig.app->Probe(); });
  for (int i = 0; i < 300 && silent.accepted() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(silent.accepted(), 0u);
  auto done = std::async(std::launch::async, [&] { rig.app->Disconnect(); });
  EXPECT_EQ(done.wait_for(1500ms), std::future_status::ready) << "Disconnect waited for the reconnect";
  done.wait();
  // The attempt under way ends at its own limit, and no further one follows.
  ASSERT_EQ(probe.wait_for(8s), std::future_status::ready);
  auto pr = probe.get();
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().text(), "no device connected");
  EXPECT_EQ(silent.accepted(), 1u);
  EXPECT_EQ(Peer::client(*rig.app), nullptr);
}

TEST(Reconnect, TabletGoneForGoodSixAttemptsAndNoStartLine) {
  SimTablet sim;
  START_TABLET(sim, "gone", "--profile rmpp");
  app::ConnectionTimings t;
  t.aliveCheck = 2s;
  t.reconnectDial = 2s;
  t.reconnectWait = 50ms;
  Rig rig(t);
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  auto record = Peer::info(*rig.app);
  // The tablet disappears; its address now leads to a port that drops every
  // connection, so each attempt can be counted.
  ASSERT_EQ(sim.control("stop " + sim.name()), 0);
  CountingListener gone;
  Peer::setHost(*rig.app, gone.address());

  rig.shell.events.clear();
  bool ran = false;
  auto st = rig.app->runTask("never", [&](const core::Ctx&) -> core::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  EXPECT_EQ(gone.count(), 6);
  EXPECT_TRUE(st.error().text().starts_with("automatic reconnect failed: SSH handshake failed: ")) << st.error().text();
  auto log = messages(rig.shell);
  EXPECT_EQ(indexOf(log, "===== never started"), std::string::npos) << ::testing::PrintToString(log);
  EXPECT_NE(indexOf(log, "Connection lost (the device may have rebooted); reconnecting to " + gone.address()),
            std::string::npos);
  EXPECT_EQ(log.back(), "✗ never: " + st.error().text());
  EXPECT_EQ(connEvents(rig.shell), (std::vector<std::string>{"reconnecting " + gone.address(), "lost " + gone.address()}));
  // Not connected, with the last record kept.
  EXPECT_EQ(Peer::client(*rig.app), nullptr);
  EXPECT_EQ(Peer::info(*rig.app), record);
}

// The page's cancel button during the reconnect a Re-detect started: it ends at
// once and the page hears that the connection is lost.
TEST(Reconnect, CancelEndsTheReconnectOfAProbe) {
  SimTablet sim;
  START_TABLET(sim, "prc", "--profile rmpp");
  app::ConnectionTimings t;
  t.aliveCheck = 2s;
  t.reconnectDial = 2s;
  t.reconnectWait = 30s;
  Rig rig(t);
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  ASSERT_EQ(sim.control("stop " + sim.name()), 0);
  CountingListener gone;
  Peer::setHost(*rig.app, gone.address());
  rig.shell.events.clear();

  auto probe = std::async(std::launch::async, [&] { return rig.app->Probe(); });
  for (int i = 0; i < 300 && gone.count() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(gone.count(), 1);  // now in the wait before the second attempt
  rig.app->Cancel();
  ASSERT_EQ(probe.wait_for(3s), std::future_status::ready) << "the reconnect went on after Cancel";
  auto pr = probe.get();
  ASSERT_FALSE(pr);
  EXPECT_TRUE(pr.error().isCancellation()) << pr.error().text();
  EXPECT_EQ(gone.count(), 1);
  EXPECT_EQ(connEvents(rig.shell), (std::vector<std::string>{"reconnecting " + gone.address(), "lost " + gone.address()}));
  EXPECT_EQ(Peer::client(*rig.app), nullptr);
}

TEST(Reconnect, EndsAtOnceWhenTheProgramCloses) {
  SimTablet sim;
  START_TABLET(sim, "quit", "--profile rmpp");
  app::ConnectionTimings t;
  t.aliveCheck = 2s;
  t.reconnectDial = 2s;
  t.reconnectWait = 10min;  // only the program's end can cut this short
  Rig rig(t);
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  ASSERT_EQ(sim.control("stop " + sim.name()), 0);
  CountingListener gone;
  Peer::setHost(*rig.app, gone.address());

  std::thread closer([&] {
    while (gone.count() < 1) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);  // inside the first wait
    rig.cancelApp();
  });
  auto st = rig.app->runTask("never", [](const core::Ctx&) -> core::Status { return {}; });
  closer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(core::ErrorKind::Canceled)) << st.error().text();
  EXPECT_EQ(st.error().text(), "context canceled");
  EXPECT_EQ(gone.count(), 1);
}

// ---- the default address, inside the tablet's client namespace

// ---- a keychain that takes the call and never answers (an unlock prompt nobody sees)

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The password's save waits on the keychain beside the connection: Connect gives
// the status card its record, and a probe and a second connect answer, while the
// save still hangs in the keychain (its limit here is longer than the whole test).
// Closing the program ends the waiting save.
TEST(Keychain, OneThatNeverAnswersHoldsUpNoConnect) {
  apptest::KeyringSession keychain;
  if (auto why = keychain.startStalled(STALLED_SECRETS); !why.empty()) GTEST_SKIP() << "no private bus: " << why;
  platform::credentials::SetCallLimit(std::chrono::hours(1));
  SimTablet sim;
  START_TABLET(sim, "kcst", "--profile rmpp");
  Rig rig;
  EXPECT_EQ(rig.app->KeychainStatus(), "") << "the keychain is there; it only never answers";

  auto connect = std::async(std::launch::async, [&] { return rig.app->Connect(sim.addr(), sim.password(), true); });
  if (connect.wait_for(120s) != std::future_status::ready) {
    rig.cancelApp();
    FAIL() << "Connect waited for the keychain";
  }
  auto info = connect.get();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->ModelKey, "rmpp");
  // The save reached the keychain, which holds it unanswered.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       fileText(keychain.callsFile()).empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(fileText(keychain.callsFile()), "") << "the password was never offered to the keychain";

  auto again = std::async(std::launch::async, [&] {
    auto p = rig.app->Probe();
    return p ? rig.app->Connect(sim.addr(), sim.password(), true) : p;
  });
  if (again.wait_for(120s) != std::future_status::ready) {
    rig.cancelApp();
    FAIL() << "a probe or a second Connect waited for the keychain";
  }
  auto second = again.get();
  ASSERT_TRUE(second) << second.error().text();
  for (auto& l : messages(rig.shell)) {
    EXPECT_FALSE(l.starts_with("Password saved")) << l;
    EXPECT_FALSE(l.starts_with("Failed to save the password")) << l;
  }

  rig.cancelApp();
  EXPECT_TRUE(rig.shell.waitLogContaining("Failed to save the password to the system keychain", 30s))
      << "a save still waits on the keychain after the program closed";
}

// With the keychain's own limit, a save and a read on a keychain that never
// answers end, and say why; nothing waits for ever.
TEST(Keychain, WaitOnOneThatNeverAnswersIsBounded) {
  apptest::KeyringSession keychain;
  if (auto why = keychain.startStalled(STALLED_SECRETS); !why.empty()) GTEST_SKIP() << "no private bus: " << why;
  Rig rig;
  // Nothing listens there: the dial fails at once and the password is still kept.
  auto failed = rig.app->Connect("127.0.0.1:1", "typed-password", true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(rig.shell.waitLogContaining(
      "Failed to save the password to the system keychain: the system keychain did not answer within 10 seconds", 90s))
      << ::testing::PrintToString(messages(rig.shell));
  auto load = std::async(std::launch::async, [&] { return rig.app->LoadPassword("10.11.99.1"); });
  if (load.wait_for(90s) != std::future_status::ready) {
    rig.cancelApp();
    FAIL() << "reading a password waited past the keychain's limit";
  }
  EXPECT_EQ(load.get(), "");
  for (auto& l : messages(rig.shell)) EXPECT_EQ(l.find("typed-password"), std::string::npos) << l;
}

TEST(UsbLink, EmptyHostDialsTheDefaultAddress) {
  SimTablet sim;
  START_TABLET(sim, "usb", "--profile rmpp --usb");
  ASSERT_FALSE(sim.clientNetns().empty());
  // The client runs in the namespace where the tablet is 10.11.99.1, never on
  // the host's own network.
  std::string cmd = "VEYRA_USB_PASSWORD=" + simtest::shellWord(sim.password()) + " ip netns exec " +
                    simtest::shellWord(sim.clientNetns()) +
                    " /proc/self/exe --gtest_also_run_disabled_tests --gtest_filter=UsbLinkChild.DISABLED_InNamespace 2>&1";
  // popen runs a shell, whose /proc/self is not ours: name the binary directly.
  cmd.replace(cmd.find("/proc/self/exe"), 14, fs::read_symlink("/proc/self/exe").string());
  int rc = -1;
  std::string out = simtest::runHost(cmd, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Started only by the test above, inside the client namespace.
TEST(UsbLinkChild, DISABLED_InNamespace) {
  const char* pw = std::getenv("VEYRA_USB_PASSWORD");
  ASSERT_NE(pw, nullptr) << "run by UsbLink.EmptyHostDialsTheDefaultAddress";
  apptest::KeyringSession keyring;
  ASSERT_EQ(keyring.start(), "");
  Rig rig;
  auto info = rig.app->Connect("  ", pw, true);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(Peer::host(*rig.app), "10.11.99.1");
  ASSERT_TRUE(rig.shell.waitLogContaining("Password saved to the system keychain ()"));  // the empty account
  auto log = messages(rig.shell);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "Connected to 10.11.99.1:22");
  EXPECT_EQ(rig.app->LoadPassword(""), pw);
  EXPECT_EQ(rig.app->LoadPassword(" \t"), pw);
  EXPECT_EQ(rig.app->LoadPassword("10.11.99.1"), "");  // not under the default address
}

}  // namespace

// A tablet that reboots while nothing runs is noticed within seconds, re-dialled,
// reported lost when it stays away longer than the reconnect's attempts, and
// connected and read again by itself when it comes back: the page hears each
// step and receives the fresh record, without any call of its own.
TEST(Reconnect, IdleTabletIsWatchedLostAndConnectedAgainWhenBack) {
  SimTablet sim;
  START_TABLET(sim, "idle", "--profile rmppm");
  app::ConnectionTimings t;
  t.idleCheck = 500ms;
  t.reconnectAttempts = 1;
  t.reconnectDial = 2s;
  t.reconnectWait = 500ms;
  Rig rig(t);
  ASSERT_TRUE(rig.app->Connect(sim.addr(), sim.password(), false));
  rig.app->watchConnection();
  auto old = Peer::client(*rig.app);
  {
    std::lock_guard lk(rig.shell.mu);
    rig.shell.events.clear();
  }
  auto reboot = std::async(std::launch::async, [&] { return sim.control("reboot " + sim.name() + " --down 12"); });

  // Waits (bounded) until the page has been told of a connection with a record.
  nlohmann::ordered_json back;
  for (auto until = std::chrono::steady_clock::now() + 150s; back.is_null() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    std::lock_guard lk(rig.shell.mu);
    for (auto& e : rig.shell.events)
      if (e.name == "conn" && e.payload.contains("info")) back = e.payload;
  }
  EXPECT_EQ(reboot.get(), 0);
  ASSERT_FALSE(back.is_null()) << ::testing::PrintToString(messages(rig.shell));
  EXPECT_EQ(back["state"], "connected");
  EXPECT_EQ(back["host"], sim.addr());
  EXPECT_EQ(back["info"]["modelKey"], "rmppm");
  EXPECT_EQ(back["info"]["inAndroidMode"], false);
  auto events = connEvents(rig.shell);
  ASSERT_GE(events.size(), 3u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "reconnecting " + sim.addr());
  EXPECT_EQ(events[1], "lost " + sim.addr());
  EXPECT_EQ(events.back(), "connected " + sim.addr());
  auto log = messages(rig.shell);
  EXPECT_NE(indexOf(log, "The device is back; connected again to " + sim.addr()), std::string::npos)
      << ::testing::PrintToString(log);
  EXPECT_NE(indexOf(log, "Device: reMarkable Paper Pro Move"), std::string::npos) << ::testing::PrintToString(log);
  EXPECT_NE(Peer::client(*rig.app), old);
  // The new connection works, and a task runs on it.
  auto st = rig.app->runTask("check", [](const core::Ctx&) -> core::Status { return {}; });
  EXPECT_TRUE(st) << st.error().text();
}
