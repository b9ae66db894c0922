// Host-key trust and the assistant key, against a Dropbear server of our own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "dropbear_fixture.h"
#include "i18n/i18n.h"
#include "sshx/client.h"
#include "sshx/hostkeys.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Context;
using sshtest::Dropbear;

namespace {

struct Lines {
  std::vector<std::string> v;
  sshx::Logger logger() {
    return [this](std::string_view l) { v.emplace_back(l); };
  }
  int count(std::string_view part) const {
    int n = 0;
    for (auto& l : v) n += l.find(part) != std::string::npos;
    return n;
  }
};

int modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::Set("en");
    if (auto why = sshtest::dropbearUnavailable(); !why.empty()) GTEST_SKIP() << why;
    home = sshtest::makeTempDir("veyra-keys-home");
    setenv("HOME", home.c_str(), 1);
    sshx::SetExtraSigners({});
    ASSERT_TRUE(server.start()) << "the local Dropbear did not start";
  }
  void TearDown() override {
    sshx::SetExtraSigners({});
    sshx::SetHostKeyPolicy({});
    if (!home.empty()) fs::remove_all(home);
  }
  core::Result<std::shared_ptr<sshx::Client>> dial(const std::string& pw, Lines* lines = nullptr) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 20s);
    auto c = sshx::Client::Dial(ctx, server.addr(), pw, lines ? lines->logger() : sshx::Logger{});
    cancel();
    return c;
  }

  std::string home;
  Dropbear server;
};

TEST_F(Keys, HostKeysAreRecordedThenChangesAreAsked) {
  std::string file = home + "/cfg/veyra-assistant/known_hosts";
  std::vector<sshx::HostKeyChange> asked;
  bool answer = false;
  sshx::SetHostKeyPolicy({file, [&](const sshx::HostKeyChange& ch) {
                            asked.push_back(ch);
                            return answer;
                          }});
  // First contact: recorded, logged with type and fingerprint, nothing asked.
  Lines first;
  auto c1 = dial(server.password, &first);
  ASSERT_TRUE(c1) << c1.error().text();
  (*c1)->Close();
  std::string name = "[127.0.0.1]:" + std::to_string(server.port);
  auto known = sshx::readKnownKeys(file, name);
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].type, "ssh-ed25519");
  std::string fpA = sshx::fingerprintOf(known[0]);
  ASSERT_TRUE(fpA.starts_with("SHA256:")) << fpA;
  EXPECT_EQ(first.count("First connection to " + server.addr() + ": recorded its host key (ssh-ed25519 " + fpA + ")"), 1);
  EXPECT_EQ(modeOf(file), 0600);
  // OpenSSH reads our file and finds the same key.
  EXPECT_EQ(sshtest::sh("ssh-keygen -F '" + name + "' -f '" + file + "' >/dev/null"), 0);

  // Same key again: silent.
  Lines again;
  ASSERT_TRUE(dial(server.password, &again));
  EXPECT_EQ(again.count("host key"), 0);
  EXPECT_TRUE(asked.empty());

  // The server comes back with another key (Android mode, or a reinstalled
  // tablet): asked, and a refusal names the address.
  server.stop();
  ASSERT_TRUE(server.start("hostkey-b"));
  auto refused = dial(server.password);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(core::ErrorKind::HostKeyRejected));
  EXPECT_NE(refused.error().text().find(server.addr()), std::string::npos) << refused.error().text();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].address, server.addr());
  EXPECT_EQ(asked[0].known, std::vector<std::string>{fpA});
  EXPECT_NE(asked[0].newFingerprint, fpA);
  EXPECT_EQ(sshx::readKnownKeys(file, name).size(), 1u);

  // Accepted: recorded beside the first; then both keys pass without a question.
  answer = true;
  ASSERT_TRUE(dial(server.password));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(sshx::readKnownKeys(file, name).size(), 2u);
  ASSERT_TRUE(dial(server.password));
  server.stop();
  ASSERT_TRUE(server.start("hostkey-a"));
  ASSERT_TRUE(dial(server.password));
  EXPECT_EQ(asked.size(), 2u);

  // Without a question to ask, a changed key is refused, never taken silently.
  fs::remove(file);
  ASSERT_TRUE(dial(server.password));
  server.stop();
  ASSERT_TRUE(server.start("hostkey-b"));
  sshx::SetHostKeyPolicy({file, {}});
  auto silent = dial(server.password);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is(core::ErrorKind::HostKeyRejected));
}

TEST_F(Keys, AssistantKeyIsMadeOnceAndReadAgain) {
  std::string dir = home + "/cfg/veyra-assistant";
  auto k1 = sshx::LoadOrCreateAppKey(dir);
  ASSERT_TRUE(k1) << k1.error().text();
  std::string file = dir + "/id_ed25519_tovik_assistant";
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(file), 0600);
  std::string pem = sshtest::readText(file);
  EXPECT_TRUE(pem.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << pem;
  // OpenSSH's own tool reads it, with our comment, and derives the same public key.
  EXPECT_EQ(sshtest::sh("ssh-keygen -l -f '" + file + "' | grep -q 'veyra-assistant (ED25519)'"), 0);
  EXPECT_EQ(sshtest::sh("test \"$(ssh-keygen -y -f '" + file + "' | cut -d' ' -f1,2)\" = '" +
                        (*k1)->Public().substr(0, (*k1)->Public().rfind(' ')) + "'"),
            0);
  auto parts = (*k1)->Public();
  EXPECT_TRUE(parts.starts_with("ssh-ed25519 AAAA")) << parts;
  EXPECT_TRUE(parts.ends_with(" veyra-assistant")) << parts;

  auto k2 = sshx::LoadOrCreateAppKey(dir);
  ASSERT_TRUE(k2);
  EXPECT_EQ((*k2)->Public(), (*k1)->Public());
  EXPECT_EQ(sshtest::readText(file), pem);

  // Garbage: the corrupt error naming the file, and the file stays as it was.
  std::ofstream(file) << "not a key\n";
  auto bad = sshx::LoadOrCreateAppKey(dir);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("assistant key is corrupt (" + file + "): ")) << bad.error().text();
  EXPECT_EQ(sshtest::readText(file), "not a key\n");
}

TEST_F(Keys, InstalledKeyLogsInOnceAndWithoutPassword) {
  auto key = sshx::LoadOrCreateAppKey(home + "/cfg/veyra-assistant");
  ASSERT_TRUE(key);
  std::string ak = server.rootHome() + "/.ssh/authorized_keys";
  // Another key already there, its line lacking the final line feed.
  fs::create_directories(server.rootHome() + "/.ssh");
  std::ofstream(ak) << "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtherOtherOtherOtherOtherOtherOtherOther other";

  // No key installed yet: the key alone is refused.
  sshx::SetExtraSigners({(*key)->signer});
  auto refused = dial("");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(core::ErrorKind::BadPassword));

  for (int round = 0; round < 2; ++round) {
    Lines lines;
    auto c = dial(server.password, &lines);
    ASSERT_TRUE(c) << c.error().text();
    auto st = (*c)->InstallAuthorizedKey(Context::background(), (*key)->Public());
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(lines.count("Installed the assistant's SSH public key on the device"), round == 0 ? 1 : 0);
  }
  std::string text = sshtest::readText(ak);
  EXPECT_TRUE(text.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOtherOtherOtherOtherOtherOtherOtherOther other\n"));
  EXPECT_EQ(text.find((*key)->Public()), text.rfind((*key)->Public()));
  EXPECT_NE(text.find((*key)->Public() + "\n"), std::string::npos);
  EXPECT_EQ(modeOf(ak), 0600);
  EXPECT_EQ(modeOf(server.rootHome() + "/.ssh"), 0700);

  // Now the key alone logs in.
  Lines bykey;
  auto k = dial("", &bykey);
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(bykey.count("Connected to "), 1);

  // The same key under another comment counts as present.
  std::string b64 = (*key)->Public().substr(12, (*key)->Public().rfind(' ') - 12);
  std::ofstream(ak) << "ssh-ed25519 " << b64 << " someone@laptop\n";
  Lines lines;
  auto st = (*k)->InstallAuthorizedKey(Context::background(), (*key)->Public());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(sshtest::readText(ak), "ssh-ed25519 " + b64 + " someone@laptop\n");

  auto empty = (*k)->InstallAuthorizedKey(Context::background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty public key");
}

}  // namespace
