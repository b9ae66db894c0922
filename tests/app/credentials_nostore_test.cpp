// A system without a reachable credential store: saving is reported, loading
// and deleting stay silent, and the connection goes on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "fake_shell.h"
#include "i18n/i18n.h"
#include "platform/credentials.h"
#include "stop_process.h"

extern char** environ;
namespace creds = platform::credentials;

namespace {

// Before any GLib call: a session bus address where nothing listens.
const bool kNoBus = [] {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veyra-no-bus", 1);
  unsetenv("DISPLAY");
  return true;
}();

TEST(NoStore, PrimitivesReportTheFailure) {
  ASSERT_TRUE(kNoBus);
  i18n::Set("zh");
  auto s = creds::Save("veyra-assistant", "h", "pw");
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(core::ErrorKind::NotFound));
  EXPECT_EQ(s.error().text(), "本机没有系统钥匙串 (没有 D-Bus 会话总线), 密码不会被记住");
  // The store is looked for once per run, but its absence is said in the language
  // chosen since.
  i18n::Set("en");
  auto l = creds::Load("veyra-assistant", "h");
  ASSERT_FALSE(l);
  EXPECT_FALSE(l.error().is(core::ErrorKind::NotFound));
  EXPECT_EQ(l.error().text(), "this computer has no system keychain (no D-Bus session bus); passwords are not remembered");
  EXPECT_FALSE(creds::Remove("veyra-assistant", "h"));
  i18n::Set("zh");
}

TEST(NoStore, MissingKeychainIsSaidOncePlainly) {
  i18n::Set("en");
  char tmpl[] = "/tmp/veyra-nostore-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  apptest::FakeShell shell;
  app::Options o;
  o.baseDir = dir.string();
  const std::string absent = "this computer has no system keychain (no D-Bus session bus); passwords are not remembered";
  {
    app::App a(shell, o);
    a.startup(core::Context::background());
    shell.events.clear();

    auto r = a.Connect("127.0.0.1:9", "pw", true);
    ASSERT_FALSE(r);
    auto log = shell.logLinesAtLeast(2);
    ASSERT_EQ(log.size(), 2u);
    // The dial's answer first, then the keychain in plain words.
    EXPECT_TRUE(log[0].substr(10).starts_with("Connection failed: Cannot reach 127.0.0.1:9")) << log[0];
    EXPECT_EQ(log[1].substr(10), absent);

    // Said once per run.
    shell.events.clear();
    ASSERT_FALSE(a.Connect("127.0.0.1:9", "pw", true));
    log = shell.logLinesAtLeast(2, std::chrono::seconds(2));
    ASSERT_EQ(log.size(), 1u) << log.back();
    EXPECT_TRUE(log[0].substr(10).starts_with("Connection failed: ")) << log[0];

    shell.events.clear();
    EXPECT_EQ(a.LoadPassword("127.0.0.1:9"), "");
    EXPECT_TRUE(shell.logLines().empty());
    a.ForgetPassword("127.0.0.1:9");
    log = shell.logLines();
    ASSERT_EQ(log.size(), 1u);
    // Nothing was removed: the log says why instead.
    EXPECT_EQ(log[0].substr(10), absent);
    // The page learns it too, to untick and disable "Remember password".
    EXPECT_EQ(a.KeychainStatus(), absent);
    // A proxy's credentials are then kept for this run only, and said so.
    shell.events.clear();
    EXPECT_EQ(a.SaveProxy("http://bob:pw9@127.0.0.1:3128"), "http://127.0.0.1:3128");
    EXPECT_EQ(a.LoadProxy("http://127.0.0.1:3128"), "http://bob:pw9@127.0.0.1:3128");
    log = shell.logLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].substr(10),
              "The proxy's user name and password could not be stored in the system keychain; they are used for this "
              "run only: " + absent);
    a.shutdown();
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(creds::Save("veyra-assistant", "h", "pw").error().text(), absent);
  i18n::Set("zh");
}

// A session bus where no Secret Service lives nor can be started: known at once,
// in plain words, instead of a call that waits and ends "Operation was cancelled".
// The store is looked for once per process and the other cases have no bus at all:
// this one runs in a fresh process of its own (a copy of this program started for
// it alone), whatever ran before it here.
int BusWithoutSecretServiceIn(const std::filesystem::path& dir) {
  // No service folders: nothing can be activated on this bus.
  std::ofstream(dir / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << (dir / "bus").string()
                                  << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                  << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                  << "<allow own=\"*\"/></policy></busconfig>\n";
  std::string conf = "--config-file=" + (dir / "bus.conf").string();
  char* argv[] = {const_cast<char*>("/usr/bin/dbus-daemon"), const_cast<char*>("--nofork"), conf.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start dbus-daemon\n");
    return 1;
  }
  for (int i = 0; i < 100 && !std::filesystem::exists(dir / "bus"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "bus").string()).c_str(), 1);

  i18n::Set("en");
  const std::string want =
      "this computer has no system keychain (no Secret Service on the session bus); passwords are not remembered";
  int failures = 0;
  auto st = creds::Available();
  if (st || st.error().text() != want) {
    std::fprintf(stderr, "Available: %s\n", st ? "a store" : st.error().text().c_str());
    ++failures;
  }
  auto l = creds::Load("veyra-assistant", "h");
  if (l || l.error().text() != want) {
    std::fprintf(stderr, "Load: %s\n", l ? "a password" : l.error().text().c_str());
    ++failures;
  }
  testutil::stopProcess(pid);
  return failures;
}

TEST(NoStore, BusWithoutSecretService) {
  char tmpl[] = "/tmp/veyra-nostore-bus-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures = BusWithoutSecretServiceIn(dir);
        std::fflush(stderr);
        std::_Exit(failures == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
