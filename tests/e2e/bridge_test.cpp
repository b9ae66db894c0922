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
  core::CancelFn cancelApp;

  Window() {
    qapp();
    QObject::connect(&bridge, &ui::Bridge::finished,
                     [this](int id, bool ok, const QString& p) { finished.append({id, ok, p}); });
    QObject::connect(&bridge, &ui::Bridge::event,
                     [this](const QString& n, const QString& p) { events.append({n, p}); });
    auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
    cancelApp = cancel;
    app.startup(ctx);
    bridge.setApp(&app);
    bridge.ready();
  }
  // As the program closes its window.
  int close(int ms) { return ui::closeWindow(bridge, shell, app, cancelApp, ms); }
  ~Window() { close(15000); }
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
  // The audit log is text as well: the byte is replaced there too, never written raw.
  std::ifstream in(w.app.logFilePath(), std::ios::binary);
  std::string audit((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(audit.find("firmware caf\xEF\xBF\xBD"), std::string::npos) << audit;
  EXPECT_EQ(audit.find("caf\xe9"), std::string::npos) << audit;
  i18n::Set("zh");
}

// Closing with a call in flight that waits on a keychain which never answers: the
// end of the application context ends the call, well before the keychain's own
// 10 s limit, and nothing is torn down under it.
TEST(Bridge, ClosingEndsCallsInFlight) {
  char tmpl[] = "/tmp/veyra-bridge-bus-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << (dir / "bus").string()
                                  << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                  << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                  << "<allow own=\"*\"/></policy></busconfig>\n";
  std::string bus = "unix:path=" + (dir / "bus").string();
  int rc = 0;
  simtest::runHost("(dbus-daemon --nofork --config-file=" + (dir / "bus.conf").string() + " & echo $! > " +
                       (dir / "bus.pid").string() + ") >/dev/null 2>&1",
                   &rc);
  for (int i = 0; i < 100 && !fs::exists(dir / "bus"); ++i) usleep(50000);
  ASSERT_TRUE(fs::exists(dir / "bus"));
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  FILE* service = popen((std::string("exec ") + STALLED_SECRETS).c_str(), "r");
  ASSERT_NE(service, nullptr);
  char ready[16] = {0};
  ASSERT_NE(fgets(ready, sizeof ready, service), nullptr);
  ASSERT_EQ(std::string(ready), "READY\n");

  {
    Window w;
    w.bridge.call(7, "LoadPassword", QStringLiteral("[\"10.11.99.1\"]"));
    ASSERT_EQ(w.bridge.running(), 1);
    EXPECT_EQ(w.close(5000), 0) << "a call outlived the window";
    w.until([&] { return !w.finished.isEmpty(); }, 2000);
    ASSERT_EQ(w.finished.size(), 1);
    EXPECT_EQ(w.finished[0].payload, QStringLiteral("\"\"")) << "no password, and no error";
    // Calls after the close are refused, not run against a closed application.
    w.bridge.call(8, "Version", QStringLiteral("[]"));
    ASSERT_EQ(w.finished.size(), 2);
    EXPECT_FALSE(w.finished[1].ok);
  }
  simtest::runHost("kill $(cat " + (dir / "bus.pid").string() + ")");
  pclose(service);  // its bus is gone: it ends
  fs::remove_all(dir);
}

// While the window shows a page that is not the program's own, the bridge is
// mute: calls get no answer (and run nothing), events and titles go nowhere.
// Once the own page is back, everything flows again.
TEST(Bridge, APageNotTheProgramsOwnGetsNothing) {
  i18n::Set("zh");
  Window w;
  bool own = true;
  w.bridge.setPageCheck([&] { return own; });
  QList<QString> titles;
  QObject::connect(&w.bridge, &ui::Bridge::titleRequested, [&](const QString& t) { titles.append(t); });
  auto first = w.call(1, "Version", nlohmann::ordered_json::array(), 15000);
  ASSERT_TRUE(first && first->ok);
  // The answer reaches the page before its worker has counted itself out; a call
  // the bridge ran would count itself in at once.
  ASSERT_TRUE(w.until([&] { return w.bridge.running() == 0; }, 15000));

  own = false;
  w.bridge.call(2, "SetLanguage", QStringLiteral("[\"en\"]"));
  EXPECT_EQ(w.bridge.running(), 0) << "a call from a foreign page was run";
  w.bridge.setTitle(QStringLiteral("foreign"));
  w.app.log("while away");
  QCoreApplication::processEvents();  // the event is delivered, or not, now

  own = true;
  w.app.log("back home");
  auto third = w.call(3, "Version", nlohmann::ordered_json::array(), 15000);
  ASSERT_TRUE(third && third->ok);
  ASSERT_TRUE(w.until([&] {
    for (const auto& [name, payload] : w.events)
      if (payload.contains(QStringLiteral("back home"))) return true;
    return false;
  }, 5000));
  for (const auto& f : w.finished) EXPECT_NE(f.id, 2);
  for (const auto& [name, payload] : w.events) EXPECT_FALSE(payload.contains(QStringLiteral("while away")));
  EXPECT_TRUE(titles.isEmpty());
  // The language call never ran: messages are still Chinese.
  EXPECT_EQ(i18n::Lang(), "zh");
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
