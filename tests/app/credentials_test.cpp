// The credential store and the App operations on it, against a real Secret
// Service (gnome-keyring in a private D-Bus session started here).
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "fake_shell.h"
#include "i18n/i18n.h"
#include "keyring_session.h"
#include "platform/credentials.h"
#include "sim_tablet.h"
#include "sshx/client.h"

namespace creds = platform::credentials;
using apptest::FakeShell;

namespace {

apptest::KeyringSession* gKeyring = nullptr;
std::string gKeyringProblem;

class KeyringEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    gKeyring = new apptest::KeyringSession;
    gKeyringProblem = gKeyring->start();
  }
  void TearDown() override {
    delete gKeyring;
    gKeyring = nullptr;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KeyringEnv);

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gKeyringProblem.empty()) GTEST_SKIP() << "no private Secret Service: " << gKeyringProblem;
    i18n::Set("en");
  }
  void TearDown() override { i18n::Set("zh"); }
};

// Lines of the log without their time stamps.
std::vector<std::string> messages(FakeShell& shell) {
  std::vector<std::string> out;
  for (auto& l : shell.logLines()) out.push_back(l.size() > 10 ? l.substr(10) : l);
  return out;
}

struct AppUnderTest {
  std::filesystem::path dir;
  FakeShell shell;
  std::unique_ptr<app::App> app;
  AppUnderTest() {
    char tmpl[] = "/tmp/veyra-cred-test-XXXXXX";
    dir = mkdtemp(tmpl);
    app::Options o;
    o.baseDir = dir.string();
    app = std::make_unique<app::App>(shell, o);
    app->startup(core::Context::background());
    shell.events.clear();  // the start line is not what these tests look at
  }
  ~AppUnderTest() {
    app->shutdown();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(Keyring, SaveLoadRemoveByServiceAndAccount) {
  ASSERT_TRUE(creds::Save("veyra-assistant", "10.11.99.1", "pw-one"));
  ASSERT_TRUE(creds::Save("veyra-assistant", "", "pw-empty-account"));
  ASSERT_TRUE(creds::Save("tovik-assistant", "10.11.99.1", "pw-legacy"));
  ASSERT_TRUE(creds::Save("veyra-assistant", "10.11.99.1", "pw-two"));  // replaces

  EXPECT_EQ(creds::Load("veyra-assistant", "10.11.99.1").value_or("?"), "pw-two");
  EXPECT_EQ(creds::Load("veyra-assistant", "").value_or("?"), "pw-empty-account");
  EXPECT_EQ(creds::Load("tovik-assistant", "10.11.99.1").value_or("?"), "pw-legacy");

  auto missing = creds::Load("veyra-assistant", "10.11.99.2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(core::ErrorKind::NotFound));

  ASSERT_TRUE(creds::Remove("veyra-assistant", "10.11.99.1"));
  EXPECT_TRUE(creds::Load("veyra-assistant", "10.11.99.1").error().is(core::ErrorKind::NotFound));
  EXPECT_EQ(creds::Load("tovik-assistant", "10.11.99.1").value_or("?"), "pw-legacy");
  auto again = creds::Remove("veyra-assistant", "10.11.99.1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(core::ErrorKind::NotFound));
}

TEST_F(Keyring, SecretsKeepTheirBytesAndTheSizeLimit) {
  const std::string odd = "pa ss'\"$(id)`;\\ 密码 \t|";
  ASSERT_TRUE(creds::Save("veyra-assistant", "odd", odd));
  EXPECT_EQ(creds::Load("veyra-assistant", "odd").value_or("?"), odd);

  ASSERT_TRUE(creds::Save("veyra-assistant", "big", std::string(2560, 'x')));
  EXPECT_EQ(creds::Load("veyra-assistant", "big").value_or("?").size(), 2560u);
  auto tooBig = creds::Save("veyra-assistant", "big", std::string(2561, 'y'));
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().text().find("2560"), std::string::npos) << tooBig.error().text();
  EXPECT_EQ(creds::Load("veyra-assistant", "big").value_or("?"), std::string(2560, 'x'));  // the old one stays
}

TEST_F(Keyring, EntriesOfOtherKeyringToolsAreRead) {
  // secret-tool writes the plain service/username form; the store reads it.
  ASSERT_EQ(std::system("printf %s 'from-secret-tool' | secret-tool store --label=t service tovik-assistant "
                        "username 192.168.1.7"),
            0);
  EXPECT_EQ(creds::Load("tovik-assistant", "192.168.1.7").value_or("?"), "from-secret-tool");
}

TEST_F(Keyring, RememberKeepsAPasswordThatCouldNotBeTried) {
  AppUnderTest t;
  // Nothing listens on this loopback port: the dial fails at once, and the
  // password, never tried, is kept after the dial's answer.
  auto r = t.app->Connect("  127.0.0.1:9  ", "untried-pw", true);
  ASSERT_FALSE(r);
  t.shell.logLinesAtLeast(2);
  auto log = messages(t.shell);
  ASSERT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
  EXPECT_TRUE(log[0].starts_with("Connection failed: Cannot reach 127.0.0.1:9: ")) << log[0];
  EXPECT_EQ(log[1], "Password saved to the system keychain (127.0.0.1:9)");
  for (auto& l : log) EXPECT_EQ(l.find("untried-pw"), std::string::npos) << l;
  EXPECT_EQ(t.app->LoadPassword("127.0.0.1:9"), "untried-pw");
  EXPECT_EQ(t.app->LoadPassword("\t127.0.0.1:9 "), "untried-pw");

  // An empty password is never stored and the store is not mentioned.
  t.shell.events.clear();
  ASSERT_FALSE(t.app->Connect("127.0.0.1:10", "", true));
  log = messages(t.shell);
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_TRUE(log[0].starts_with("Connection failed: ")) << log[0];  // the dial's own reason
  EXPECT_EQ(t.app->LoadPassword("127.0.0.1:10"), "");

  // Without remember nothing is stored either.
  ASSERT_FALSE(t.app->Connect("127.0.0.1:11", "pw", false));
  EXPECT_EQ(t.app->LoadPassword("127.0.0.1:11"), "");
}

// A password the tablet refused never replaces the remembered one; the right one
// is remembered once it logged in.
TEST_F(Keyring, RefusedPasswordIsNeverRemembered) {
  if (auto why = simtest::SimTablet::unavailable(); !why.empty()) GTEST_SKIP() << why;
  simtest::SimTablet sim;
  if (auto why = sim.start("cr-bad-" + std::to_string(getpid() % 100000), "--profile rm2"); !why.empty()) FAIL() << why;
  AppUnderTest t;
  auto good = t.app->Connect(sim.addr(), sim.password(), true);
  ASSERT_TRUE(good) << good.error().text();
  ASSERT_TRUE(t.shell.waitLogContaining("Password saved to the system keychain"));
  EXPECT_EQ(t.app->LoadPassword(sim.addr()), sim.password());

  // The assistant's key would log in whatever the password: only the password now.
  sshx::SetExtraSigners({});
  t.shell.events.clear();
  auto bad = t.app->Connect(sim.addr(), "typo-" + sim.password(), true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(core::ErrorKind::BadPassword)) << bad.error().text();
  auto log = messages(t.shell);
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  EXPECT_TRUE(log[0].starts_with("Connection failed: ")) << log[0];
  EXPECT_EQ(t.app->LoadPassword(sim.addr()), sim.password());
}

TEST_F(Keyring, LegacyEntriesAreReadButNeverDeleted) {
  AppUnderTest t;
  ASSERT_TRUE(creds::Save("tovik-assistant", "10.0.0.5", "old-pw"));
  EXPECT_EQ(t.app->LoadPassword(" 10.0.0.5 "), "old-pw");
  EXPECT_EQ(t.app->LoadPassword("10.0.0.6"), "");
  EXPECT_TRUE(t.shell.logLines().empty());  // loading says nothing

  // The current service wins over the old one.
  ASSERT_TRUE(creds::Save("veyra-assistant", "10.0.0.5", "new-pw"));
  EXPECT_EQ(t.app->LoadPassword("10.0.0.5"), "new-pw");

  t.app->ForgetPassword(" 10.0.0.5 ");
  auto log = messages(t.shell);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Removed the password for  10.0.0.5  from the system keychain");  // host as given
  EXPECT_TRUE(creds::Load("veyra-assistant", "10.0.0.5").error().is(core::ErrorKind::NotFound));
  EXPECT_EQ(t.app->LoadPassword("10.0.0.5"), "old-pw");  // the old entry is still found

  // Forgetting what was never stored says so and fails nothing.
  t.shell.events.clear();
  i18n::Set("zh");
  t.app->ForgetPassword("nothing-here");
  log = messages(t.shell);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "系统钥匙串里没有 nothing-here 的密码");
  EXPECT_EQ(t.app->KeychainStatus(), "");
}

TEST_F(Keyring, BadHostIsRefusedBeforeAnythingIsStored) {
  AppUnderTest t;
  for (std::string host : {std::string("10.0.0.1\nfake line"), std::string("a b"), std::string("x\0y", 3), std::string("host\x7f")}) {
    t.shell.events.clear();
    auto r = t.app->Connect(host, "pw", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the device address contains blanks or control characters");
    auto log = messages(t.shell);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Connection failed: the device address contains blanks or control characters");
    EXPECT_EQ(t.app->LoadPassword(host), "");
  }
}

}  // namespace

// A proxy's user name and password live in the keychain under the proxy without
// them, which is all the page keeps; the log never shows the password.
TEST_F(Keyring, ProxyCredentialsLiveInTheKeychain) {
  i18n::Set("en");
  {
    AppUnderTest t;
    EXPECT_EQ(t.app->SaveProxy(" http://bob:s3cr%40t@127.0.0.1:3128 "), "http://127.0.0.1:3128");
    EXPECT_EQ(t.app->SaveProxy("socks5://ann:pw@[::1]:1080/"), "socks5://[::1]:1080/");
    EXPECT_EQ(t.app->SaveProxy("127.0.0.1:8080"), "127.0.0.1:8080");
    EXPECT_EQ(creds::Load("veyra-assistant", "proxy http://127.0.0.1:3128").value_or("?"), "bob:s3cr%40t");
    for (const auto& l : messages(t.shell)) EXPECT_EQ(l.find("s3cr"), std::string::npos) << l;
    EXPECT_EQ(messages(t.shell).front(),
              "The proxy's user name and password are in the system keychain (http://127.0.0.1:3128)");
  }
  {
    // The next run finds them by the stored proxy.
    AppUnderTest t;
    EXPECT_EQ(t.app->LoadProxy("http://127.0.0.1:3128"), "http://bob:s3cr%40t@127.0.0.1:3128");
    EXPECT_EQ(t.app->LoadProxy("socks5://[::1]:1080/"), "socks5://ann:pw@[::1]:1080/");
    EXPECT_EQ(t.app->LoadProxy("http://10.0.0.9:3128"), "http://10.0.0.9:3128");
    // Credentials removed from the field go from the keychain too.
    EXPECT_EQ(t.app->SaveProxy("http://127.0.0.1:3128"), "http://127.0.0.1:3128");
    EXPECT_TRUE(creds::Load("veyra-assistant", "proxy http://127.0.0.1:3128").error().is(core::ErrorKind::NotFound));
    EXPECT_EQ(t.app->LoadProxy("http://127.0.0.1:3128"), "http://127.0.0.1:3128");
  }
  i18n::Set("zh");
}
