// Emergency repair, diagnostics export, panel repair and uninstall of App against
// simulated tablets (root; skips with the reason otherwise), and the parts of the
// emergency repair's wait loop that need no tablet (loopback only).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "fake_shell.h"
#include "i18n/i18n.h"
#include "sim_tablet.h"
#include "sshx/client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::FakeShell;
using simtest::SimTablet;

namespace {

// The user's own ~/.ssh keys must not log in for these tests: a home of our own.
const std::string kHome = [] {
  char tmpl[] = "/tmp/veyra-repair-home-XXXXXX";
  std::string h = mkdtemp(tmpl);
  setenv("HOME", h.c_str(), 1);
  return h;
}();

std::string tabletName(const char* tag) { return std::string("rp-") + tag + "-" + std::to_string(getpid() % 100000); }

#define START_TABLET(sim, tag, args)                                                                      \
  do {                                                                                                    \
    if (auto no = SimTablet::unavailable(); !no.empty()) GTEST_SKIP() << "no simulated tablet: " << no; \
    std::string why = (sim).start(tabletName(tag), args);                                                 \
    ASSERT_EQ(why, "");                                                                                   \
  } while (0)

// A shell whose question takes its time, as a user reading a dialog does.
class SlowShell : public FakeShell {
 public:
  std::chrono::milliseconds delay{0};
  core::Result<std::string> question(const app::QuestionDialog& q) override {
    std::this_thread::sleep_for(delay);
    return FakeShell::question(q);
  }
};

struct Rig {
  fs::path dir;
  SlowShell shell;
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

}  // namespace
