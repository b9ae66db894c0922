// A system without a reachable credential store: saving is reported, loading
// and deleting stay silent, and the connection goes on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "app/app.h"
#include "fake_shell.h"
#include "i18n/i18n.h"
#include "platform/credentials.h"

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
  auto s = creds::Save("veyra-assistant", "h", "pw");
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(core::ErrorKind::NotFound));
  auto l = creds::Load("veyra-assistant", "h");
  ASSERT_FALSE(l);
  EXPECT_FALSE(l.error().is(core::ErrorKind::NotFound));
  EXPECT_FALSE(creds::Remove("veyra-assistant", "h"));
}

TEST(NoStore, SaveIsLoggedLoadAndForgetAreSilent) {
  i18n::Set("en");
  char tmpl[] = "/tmp/veyra-nostore-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  apptest::FakeShell shell;
  app::Options o;
  o.baseDir = dir.string();
  {
    app::App a(shell, o);
    a.startup(core::Context::background());
    shell.events.clear();

    auto r = a.Connect("127.0.0.1:9", "pw", true);
    ASSERT_FALSE(r);
    auto log = shell.logLines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].substr(10).starts_with("Failed to save the password to the system keychain: ")) << log[0];
    // The connection went on to the dial.
    EXPECT_TRUE(log[1].substr(10).starts_with("Connection failed: Cannot reach 127.0.0.1:9")) << log[1];

    shell.events.clear();
    EXPECT_EQ(a.LoadPassword("127.0.0.1:9"), "");
    EXPECT_TRUE(shell.logLines().empty());
    a.ForgetPassword("127.0.0.1:9");
    log = shell.logLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].substr(10), "Removed the password for 127.0.0.1:9 from the system keychain");
    a.shutdown();
  }
  std::filesystem::remove_all(dir);
  i18n::Set("zh");
}

}  // namespace
