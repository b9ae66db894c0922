// The SSH client of the Windows build against a simulated tablet: Winsock dial,
// the I/O thread's loopback wake-up, commands with input, a cancel, a dropped
// link. tests/windows/ssh-sim.sh starts the tablet and runs this program under
// Wine inside the tablet's client namespace; elsewhere it skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/files.h"
#include "sshx/client.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

namespace {

std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

class SimTablet : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = env("VEYRA_WIN_SSH_ADDR");
    pass_ = env("VEYRA_WIN_SSH_PASSWORD");
    if (addr_.empty()) GTEST_SKIP() << "no simulated tablet (run through tests/windows/ssh-sim.sh as root)";
    dir_ = testutil::makeTempDir("veyra-ssh-");
    sshx::SetHostKeyPolicy({platform::u8string(dir_ / "known_hosts"), nullptr});
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::shared_ptr<sshx::Client> dial() {
    auto [ctx, cancel] = core::Context::withTimeout(core::Context::background(), 30s);
    auto c = sshx::Client::Dial(ctx, addr_, pass_);
    cancel();
    if (!c) ADD_FAILURE() << c.error().text();
    return c ? *c : nullptr;
  }
  std::string addr_, pass_;
  std::filesystem::path dir_;
};

TEST_F(SimTablet, DialRunAndInput) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto ctx = core::Context::background();
  auto [r, st] = c->Run(ctx, "printf 'a\\nb'; echo err >&2; exit 3");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.Stdout, "a\nb");
  EXPECT_EQ(r.Stderr, "err\n");
  EXPECT_EQ(r.ExitCode, 3);

  // Input travels through the I/O thread, which the wake-up starts at once.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  ASSERT_TRUE(c->WriteFile(ctx, "/tmp/veyra-win-test", sshx::fromString(big), "600"));
  auto [sum, st2] = c->Run(ctx, "wc -c < /tmp/veyra-win-test; rm -f /tmp/veyra-win-test");
  ASSERT_TRUE(st2) << st2.error().text();
  EXPECT_EQ(std::stoul(sum.Stdout), big.size());
  // Several commands at once over one connection.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      auto [ri, si] = c->Run(ctx, "echo " + std::to_string(i));
      if (si && ri.Stdout == std::to_string(i) + "\n") ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_TRUE(c->Close());
}

TEST_F(SimTablet, CancelEndsACommandPromptly) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = core::Context::withTimeout(core::Context::background(), 1500ms);
  auto t0 = core::Clock::now();
  auto [r, st] = c->Run(ctx, "sleep 30");
  cancel();
  ASSERT_FALSE(st);
  EXPECT_LT(core::Clock::now() - t0, 10s);
  // The connection stays usable.
  auto [r2, st2] = c->Run(core::Context::background(), "echo still");
  ASSERT_TRUE(st2) << st2.error().text();
  EXPECT_EQ(r2.Stdout, "still\n");
}

TEST_F(SimTablet, WrongPasswordIsRefused) {
  auto [ctx, cancel] = core::Context::withTimeout(core::Context::background(), 30s);
  auto c = sshx::Client::Dial(ctx, addr_, pass_ + "-wrong");
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(core::ErrorKind::BadPassword)) << c.error().text();
  EXPECT_EQ(c.error().text().find(pass_), std::string::npos);
}

}  // namespace
