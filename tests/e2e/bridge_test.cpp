// The page's side of the application object without a window: the real bridge and
// window interface carry calls and events, as in the program. Device cases need
// root for a simulated tablet and skip with the reason otherwise.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "i18n/i18n.h"
#include "sim_tablet.h"
#include "ui/bridge.h"
#include "ui/qtshell.h"

namespace fs = std::filesystem;
using simtest::SimTablet;

namespace {

QCoreApplication& qapp() {
  static int argc = 1;
  static char name[] = "bridge_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

// Keeps the user's own ~/.ssh keys and configuration out of the test.
const std::string kHome = [] {
  char tmpl[] = "/tmp/veyra-bridge-home-XXXXXX";
  std::string h = mkdtemp(tmpl);
  setenv("HOME", h.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (h + "/.cache").c_str(), 1);
  // No keyring here: the store fails at once instead of waiting on a bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veyra-bridge-bus", 1);
  return h;
}();

struct Finished {
  int id;
  bool ok;
  QString payload;
};

// One bridge, window interface and application object, wired as the program does.
struct Window {
  ui::Bridge bridge;
  ui::QtShell shell{nullptr, &bridge};
  app::App app{shell, {.baseDir = kHome}};
  QList<Finished> finished;
  QList<QPair<QString, QString>> events;

  Window() {
    qapp();
    QObject::connect(&bridge, &ui::Bridge::finished,
                     [this](int id, bool ok, const QString& p) { finished.append({id, ok, p}); });
    QObject::connect(&bridge, &ui::Bridge::event,
                     [this](const QString& n, const QString& p) { events.append({n, p}); });
    app.startup(core::Context::background());
    bridge.setApp(&app);
    bridge.ready();
  }
  ~Window() {
    app.shutdown();
    bridge.drain(10000);
  }
  // Runs the event loop until pred holds or ms pass.
  bool until(const std::function<bool()>& pred, int ms) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return pred();
  }
  std::optional<Finished> call(int id, const std::string& name, const nlohmann::ordered_json& args, int ms) {
    bridge.call(id, QString::fromStdString(name), QString::fromStdString(args.dump()));
    const Finished* got = nullptr;
    until([&] {
      for (const auto& f : finished)
        if (f.id == id) got = &f;
      return got != nullptr;
    }, ms);
    if (!got) return std::nullopt;
    return *got;
  }
};

}  // namespace

// A tablet file holding Latin-1 bytes reaches the page as text with U+FFFD in
// place of each broken byte, both in the call's result and in the "log" events:
// the JSON sent over the channel is never refused.
TEST(Bridge, BytesThatAreNotUtf8ReachThePageReplaced) {
  if (auto why = SimTablet::unavailable(); !why.empty()) GTEST_SKIP() << why;
  SimTablet sim;
  if (auto why = sim.start("brutf" + std::to_string(getpid() % 100000), "--profile rm2"); !why.empty())
    FAIL() << why;
  int rc = 0;
  sim.exec("printf 'caf\\351\\n' > /etc/version", &rc);
  ASSERT_EQ(rc, 0);

  i18n::Set("en");
  Window w;
  auto r = w.call(1, "Connect", nlohmann::ordered_json::array({sim.addr(), sim.password(), false}), 90000);
  ASSERT_TRUE(r) << "Connect did not come back";
  ASSERT_TRUE(r->ok) << r->payload.toStdString();
  QJsonParseError perr;
  auto doc = QJsonDocument::fromJson(r->payload.toUtf8(), &perr);
  ASSERT_EQ(perr.error, QJsonParseError::NoError) << r->payload.toStdString();
  EXPECT_EQ(doc.object().value("fwVersion").toString(), QString::fromUtf8("caf\xEF\xBF\xBD"));

  // The summary line with the firmware reached the page as an event.
  ASSERT_TRUE(w.until([&] {
    for (const auto& [name, payload] : w.events)
      if (name == "log" && payload.contains(QString::fromUtf8("firmware caf\xEF\xBF\xBD"))) return true;
    return false;
  }, 5000));
  // The audit log keeps the bytes as the tablet had them.
  std::ifstream in(w.app.logFilePath(), std::ios::binary);
  std::string audit((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(audit.find("firmware caf\xe9"), std::string::npos) << audit;
  i18n::Set("zh");
}

// Broken sequences of each kind become one U+FFFD each; good text passes as it is.
TEST(Bridge, PageJsonReplacesBrokenSequences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"caf\xe9", "caf\xEF\xBF\xBD"},
      {"\xe4\xb8\xad\xe6\x96\x87 ok", "\xe4\xb8\xad\xe6\x96\x87 ok"},  // 中文
      {"\xe4\xb8", "\xEF\xBF\xBD"},                                    // cut short
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},          // a surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                          // overlong
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    std::string out = ui::pageJson(nlohmann::ordered_json{{c.in, c.in}});
    const std::string want = nlohmann::ordered_json{{c.want, c.want}}.dump();
    EXPECT_EQ(out, want) << c.in;
    EXPECT_EQ(ui::pageText(c.in).toStdString(), c.want);
  }
}
