// The application's start-up wiring of the remote shell: key loading, the signer
// offered first, and the host-key question through the window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../app/fake_shell.h"
#include "app/app.h"
#include "app/sshsetup.h"
#include "dropbear_fixture.h"
#include "i18n/i18n.h"
#include "sshx/client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Context;

namespace {

class RemoteShellSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::Set("en");
    base = sshtest::makeTempDir("veyra-setup");
    setenv("HOME", base.c_str(), 1);
  }
  void TearDown() override {
    sshx::SetExtraSigners({});
    sshx::SetHostKeyPolicy({});
    fs::remove_all(base);
  }
  std::unique_ptr<app::App> start(apptest::FakeShell& shell) {
    app::Options o;
    o.baseDir = base;
    auto a = std::make_unique<app::App>(shell, o);
    a->startup(Context::background());
    return a;
  }
  bool logged(apptest::FakeShell& shell, std::string_view part) {
    for (auto& l : shell.logLines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string base;
};

TEST_F(RemoteShellSetup, StartupLoadsTheKeyAndOffersItFirst) {
  apptest::FakeShell shell;
  auto a = start(shell);
  std::string file = base + "/veyra-assistant/id_ed25519_tovik_assistant";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(logged(shell, "Assistant key unavailable"));
  ASSERT_EQ(sshx::ExtraSigners().size(), 1u);
  std::string first = sshtest::readText(file);

  // A second start reads the same key instead of making another.
  sshx::SetExtraSigners({});
  apptest::FakeShell shell2;
  auto b = start(shell2);
  EXPECT_EQ(sshx::ExtraSigners().size(), 1u);
  EXPECT_EQ(sshtest::readText(file), first);
  EXPECT_FALSE(logged(shell2, "Assistant key unavailable"));
}

TEST_F(RemoteShellSetup, GarbageKeyIsLoggedAndPasswordLoginStillWorks) {
  fs::create_directories(base + "/veyra-assistant");
  std::ofstream(base + "/veyra-assistant/id_ed25519_tovik_assistant") << "garbage";
  sshx::SetExtraSigners({std::shared_ptr<const sshx::Signer>()});  // stale state from before must go
  apptest::FakeShell shell;
  auto a = start(shell);
  EXPECT_TRUE(logged(shell, "  Assistant key unavailable: assistant key is corrupt (" + base +
                                "/veyra-assistant/id_ed25519_tovik_assistant): "));
  EXPECT_TRUE(sshx::ExtraSigners().empty());

  if (auto why = sshtest::dropbearUnavailable(); !why.empty()) GTEST_SKIP() << why;
  sshtest::Dropbear server;
  ASSERT_TRUE(server.start());
  auto c = sshx::Client::Dial(Context::background(), server.addr(), server.password, a->logger());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(logged(shell, "First connection to " + server.addr()));
}

TEST_F(RemoteShellSetup, ChangedHostKeyAsksInTheUsersLanguage) {
  if (auto why = sshtest::dropbearUnavailable(); !why.empty()) GTEST_SKIP() << why;
  apptest::FakeShell shell;
  auto a = start(shell);
  sshtest::Dropbear server;
  ASSERT_TRUE(server.start("hostkey-a"));
  ASSERT_TRUE(sshx::Client::Dial(Context::background(), server.addr(), server.password, a->logger()));
  server.stop();
  ASSERT_TRUE(server.start("hostkey-b"));

  shell.answer = "Refuse";
  auto no = sshx::Client::Dial(Context::background(), server.addr(), server.password, a->logger());
  ASSERT_FALSE(no);
  EXPECT_TRUE(no.error().is(core::ErrorKind::HostKeyRejected));
  ASSERT_EQ(shell.questions.size(), 1u);
  const auto& q = shell.questions[0];
  EXPECT_NE(q.message.find(server.addr()), std::string::npos);
  EXPECT_NE(q.message.find("Android mode"), std::string::npos);
  EXPECT_NE(q.message.find("SHA256:"), q.message.rfind("SHA256:"));  // new and recorded fingerprints
  EXPECT_EQ(q.defaultButton, "Refuse");

  // A dialog that fails is a refusal too.
  shell.questionFails = true;
  EXPECT_FALSE(sshx::Client::Dial(Context::background(), server.addr(), server.password, a->logger()));
  shell.questionFails = false;

  i18n::Set("zh");
  shell.answer = "信任并连接";
  auto yes = sshx::Client::Dial(Context::background(), server.addr(), server.password, a->logger());
  ASSERT_TRUE(yes) << yes.error().text();
  EXPECT_NE(shell.questions.back().message.find("Android 模式"), std::string::npos);
  i18n::Set("en");
}

}  // namespace
