// The remote shell against the simulated tablet: its real Dropbear, its process
// table, its reboots and its Android mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "dropbear_fixture.h"
#include "i18n/i18n.h"
#include "sim_tablet.h"
#include "sshx/client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Context;
using simtest::SimTablet;

namespace {

std::string uniqueName(const char* what) { return std::string("sx") + what + std::to_string(::getpid() % 10000); }

class SimShell : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::Set("en");
    if (auto why = SimTablet::unavailable(); !why.empty()) GTEST_SKIP() << why;
    home = sshtest::makeTempDir("veyra-simshell");
    setenv("HOME", home.c_str(), 1);
    sshx::SetExtraSigners({});
    sshx::SetHostKeyPolicy({});
  }
  void TearDown() override {
    sshx::SetExtraSigners({});
    sshx::SetHostKeyPolicy({});
    if (!home.empty()) fs::remove_all(home);
  }
  void startTablet(const char* what, const std::string& args) {
    auto why = tablet.start(uniqueName(what), args);
    ASSERT_TRUE(why.empty()) << why;
  }
  core::Result<std::shared_ptr<sshx::Client>> dial(const std::string& pw, sshx::Logger log = {}) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 20s);
    auto c = sshx::Client::Dial(ctx, tablet.addr(), pw, std::move(log));
    cancel();
    return c;
  }
  std::string home;
  SimTablet tablet;
};

TEST_F(SimShell, LoginByPasswordThenByTheInstalledKey) {
  startTablet("k", "--profile rmppm");
  auto wrong = dial("not-the-password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(core::ErrorKind::BadPassword));

  auto c = dial(tablet.password());
  ASSERT_TRUE(c) << c.error().text();
  auto [r, st] = (*c)->Run(Context::background(), "cat /proc/1/comm; uname -m");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.Stdout, "systemd\naarch64\n");

  auto key = sshx::LoadOrCreateAppKey(home + "/cfg");
  ASSERT_TRUE(key);
  ASSERT_TRUE((*c)->InstallAuthorizedKey(Context::background(), (*key)->Public()));
  sshx::SetExtraSigners({(*key)->signer});
  auto byKey = dial("");
  ASSERT_TRUE(byKey) << byKey.error().text();
  auto [r2, st2] = (*byKey)->Run(Context::background(), "grep -c veyra-assistant /home/root/.ssh/authorized_keys");
  EXPECT_EQ(r2.Stdout, "1\n");
}

TEST_F(SimShell, PrimitivesOnTheTablet) {
  startTablet("p", "--profile rm2");
  std::vector<std::string> lines;
  std::mutex mu;
  auto c = dial(tablet.password(), [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  ASSERT_TRUE(c) << c.error().text();
  auto bg = Context::background();
  ASSERT_TRUE((*c)->RunScript(bg, "echo \"lang=$UI_LANG\"; echo \"v=$V\"\n", {{"UI_LANG", "en"}, {"V", "a'b"}}));
  ASSERT_TRUE((*c)->WriteFile(bg, "/home/root/new/deeper/f.sh", sshx::fromString("#!/bin/sh\necho hi\n"), "755"));
  std::string src = sshtest::makeTempDir("veyra-simtar");
  ASSERT_EQ(sshtest::sh("cd " + src + " && mkdir t && echo payload > t/p.txt && tar czf x.tgz -C t ."), 0);
  ASSERT_TRUE((*c)->StreamTar(bg, sshx::fromString(sshtest::readText(src + "/x.tgz")),
                              "mkdir -p /home/root/unpacked && tar -xzf - -C /home/root/unpacked"));
  fs::remove_all(src);
  auto [r, st] = (*c)->Run(bg, "/home/root/new/deeper/f.sh; cat /home/root/unpacked/p.txt");
  EXPECT_EQ(r.Stdout, "hi\npayload\n");
  std::lock_guard lk(mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "lang=en"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "v=a'b"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Writing /home/root/new/deeper/f.sh"), lines.end());
}

TEST_F(SimShell, CancelLeavesNothingOfTheCommandOnTheTablet) {
  startTablet("c", "--profile rmpp");
  auto c = dial(tablet.password());
  ASSERT_TRUE(c) << c.error().text();
  auto bg = Context::background();
  auto [vctx, vcancel] = Context::withCancel(bg);
  auto victim = std::async(std::launch::async, [&] {
    return (*c)->RunLogged(vctx, "sleep 7101 & (sleep 7102 &); tar -cf - /usr/bin 2>/dev/null | sleep 7103");
  });
  auto longer = std::async(std::launch::async, [&] { return (*c)->Run(bg, "sleep 3; echo long-done"); });
  auto count = [&] {
    return tablet.exec("ps -eo args | grep -c '^sleep 710[123]$'");
  };
  for (int i = 0; i < 50 && count() != "3\n"; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(count(), "3\n");
  auto [pr, pst] = (*c)->Run(bg, "cat /proc/1/comm; df -k /home | tail -n 1");  // a probe meanwhile
  EXPECT_TRUE(pst);
  EXPECT_TRUE(pr.Stdout.starts_with("systemd\n"));

  auto t0 = core::Clock::now();
  vcancel();
  auto vst = victim.get();
  EXPECT_LT(core::Clock::now() - t0, 1s);
  ASSERT_FALSE(vst);
  EXPECT_EQ(vst.error().text(), "context canceled");
  std::string left;
  for (int i = 0; i < 30; ++i) {
    left = tablet.exec("ps -eo args | grep -E '^(sleep 710[123]|tar -cf)' || true");
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "") << "still running on the tablet";
  auto [lr, lst] = longer.get();
  ASSERT_TRUE(lst) << lst.error().text();
  EXPECT_EQ(lr.Stdout, "long-done\n");
}

// Early in a boot /home is not mounted and Dropbear says "Failed chdir" on stderr
// before our prologue's line, then runs the command in /: the exit status, stderr
// and cancel must survive it, and the server's note is not the command's output
// (it reached the emergency repair's log as a raw message).
TEST_F(SimShell, ServerLinesBeforeThePrologueKeepStatusAndCancel) {
  startTablet("h", "--profile rmpp");
  auto c = dial(tablet.password());
  ASSERT_TRUE(c) << c.error().text();
  auto bg = Context::background();
  ASSERT_EQ(tablet.exec("mv /home/root /home/root.away && echo moved"), "moved\n");
  std::vector<std::string> logged;
  std::mutex logMu;
  auto [r, st] = (*c)->Run(bg, "echo out; pwd; echo err >&2; exit 3");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.ExitCode, 3);
  EXPECT_EQ(r.Stdout, "out\n/\n");  // in / rather than root's home: the fixture really shows the fault
  EXPECT_EQ(r.Stderr, "err\n");
  {
    // The logged form, as the emergency repair runs its script.
    auto lc = dial(tablet.password(), [&](std::string_view l) {
      std::lock_guard lk(logMu);
      logged.emplace_back(l);
    });
    ASSERT_TRUE(lc) << lc.error().text();
    auto run = (*lc)->RunLogged(bg, "pwd; echo err >&2");
    ASSERT_TRUE(run) << run.error().text();
    std::lock_guard lk(logMu);
    std::string all;
    for (auto& l : logged) all += l + "\n";
    EXPECT_NE(all.find("err"), std::string::npos) << all;
    EXPECT_EQ(all.find("chdir"), std::string::npos) << all;
  }

  auto [vctx, vcancel] = Context::withCancel(bg);
  auto victim = std::async(std::launch::async, [&] { return (*c)->RunLogged(vctx, "sleep 7201"); });
  auto count = [&] { return tablet.exec("ps -eo args | grep -c '^sleep 7201$' || true"); };
  for (int i = 0; i < 50 && count() != "1\n"; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(count(), "1\n");
  vcancel();
  EXPECT_FALSE(victim.get());
  std::string left;
  for (int i = 0; i < 30 && (left = count()) != "0\n"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(left, "0\n") << "the cancelled command still runs";
  auto [r2, st2] = (*c)->Run(bg, "true");
  EXPECT_TRUE(st2) << st2.error().text();
  EXPECT_EQ(r2.ExitCode, 0);
  tablet.exec("mv /home/root.away /home/root");
}

// Busy loops on this machine for the length of a test: the races of the
// server's child handling show most under load.
class CpuLoad {
 public:
  explicit CpuLoad(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t p = ::fork();
      if (p == 0) {
        for (volatile unsigned long x = 0;; x = x + 1) {
        }
      }
      if (p > 0) pids_.push_back(p);
    }
  }
  ~CpuLoad() {
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

// How many rounds the stress cases run: a few in the normal suite, the full
// count with VEYRA_SSH_STRESS=1.
int rounds(int normal, int full) { return std::getenv("VEYRA_SSH_STRESS") ? full : normal; }

// Dropbear 2022.83 drops the whole connection when a child of the session exits
// while another channel waits for its exec: cancels and short commands side by
// side must never lose the connection.
TEST_F(SimShell, CancelWhileAnotherCommandRunsKeepsTheConnection) {
  startTablet("r", "--profile rmpp");
  auto c = dial(tablet.password());
  ASSERT_TRUE(c) << c.error().text();
  CpuLoad load(2);
  auto bg = Context::background();
  int n = rounds(20, 200);
  for (int i = 0; i < n; ++i) {
    auto [vctx, vcancel] = Context::withCancel(bg);
    auto victim = std::async(std::launch::async, [&] { return (*c)->Run(vctx, "sleep 30"); });
    auto other = std::async(std::launch::async, [&] { return (*c)->Run(bg, "sleep 0.2; echo other"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + i % 7 * 15));
    vcancel();
    auto [vr, vst] = victim.get();
    ASSERT_FALSE(vst);
    ASSERT_EQ(vst.error().text(), "context canceled") << "round " << i;
    // A new command right after the cancel, while the other one runs.
    auto [nr, nst] = (*c)->Run(bg, "echo next");
    ASSERT_TRUE(nst) << "round " << i << ": " << nst.error().text();
    ASSERT_EQ(nr.Stdout, "next\n");
    auto [orr, ost] = other.get();
    ASSERT_TRUE(ost) << "round " << i << ": " << ost.error().text();
    ASSERT_EQ(orr.Stdout, "other\n");
  }
}

TEST_F(SimShell, ShortCommandsOnFourThreadsWithCancelsKeepTheConnection) {
  startTablet("t", "--profile rm2");
  auto c = dial(tablet.password());
  ASSERT_TRUE(c) << c.error().text();
  CpuLoad load(1);
  int per = rounds(60, 500);
  std::atomic<int> ok{0}, cancelled{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < per; ++i) {
        if (i % 5 == 4) {
          auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(5 + (i * 7 + t) % 40));
          auto [r, st] = (*c)->Run(ctx, "sleep 5");
          cancel();
          if (!st && st.error().isCancellation()) {
            ++cancelled;
            continue;
          }
          std::lock_guard lk(mu);
          failures.push_back("thread " + std::to_string(t) + " #" + std::to_string(i) + ": " +
                             (st ? "not cancelled" : st.error().text()));
          return;
        }
        auto [r, st] = (*c)->Run(Context::background(), "echo " + std::to_string(t * 1000 + i));
        if (st && r.Stdout == std::to_string(t * 1000 + i) + "\n") {
          ++ok;
          continue;
        }
        std::lock_guard lk(mu);
        failures.push_back("thread " + std::to_string(t) + " #" + std::to_string(i) + ": " +
                           (st ? "output " + r.Stdout : st.error().text()));
        return;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(ok + cancelled, 4 * per);
  auto [r, st] = (*c)->Run(Context::background(), "echo still");
  EXPECT_EQ(r.Stdout, "still\n");
}

// A pulled cable while a command prints nothing: the keepalive finds the dead
// link and the command fails with the transport error instead of waiting for a
// cancel; later commands fail at once.
TEST_F(SimShell, DeadLinkEndsASilentCommand) {
  startTablet("d", "--profile rmpp");
  auto c = dial(tablet.password());
  ASSERT_TRUE(c) << c.error().text();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 120s);
  auto silent = std::async(std::launch::async, [&] { return (*c)->Run(ctx, "sleep 300"); });
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(tablet.control("fault " + tablet.name() + " cut"), 0);
  auto [r, st] = silent.get();
  cancel();
  tablet.control("fault " + tablet.name() + " restore");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().isCancellation()) << st.error().text();
  EXPECT_TRUE(st.error().text().starts_with("remote command failed: connection lost: ")) << st.error().text();
  auto [r2, st2] = (*c)->Run(Context::background(), "true");
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().text().starts_with("failed to open SSH session: connection lost: ")) << st2.error().text();
}

TEST_F(SimShell, UsbAddressIsDialledOnPort22InsideTheTestNamespace) {
  startTablet("u", "--profile rmppm --usb");
  ASSERT_FALSE(tablet.clientNetns().empty());
  // Only this thread enters the namespace the simulator made; the socket it
  // opens stays there, whichever thread drives it later.
  auto inside = std::async(std::launch::async, [&]() -> std::pair<std::string, std::string> {
    int ns = ::open(("/var/run/netns/" + tablet.clientNetns()).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return {"setns failed", ""};
    ::close(ns);
    auto c = sshx::Client::Dial(Context::background(), "10.11.99.1", tablet.password(), {});
    std::string host = c ? (*c)->Host() : c.error().text();
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
    auto other = sshx::Client::Dial(ctx, "10.11.99.1:2222", tablet.password(), {});
    cancel();
    return {host, other ? "connected" : other.error().text()};
  });
  auto [host, other] = inside.get();
  EXPECT_EQ(host, "10.11.99.1:22");
  EXPECT_TRUE(other.starts_with("Cannot reach 10.11.99.1:2222: ")) << other;
}

TEST_F(SimShell, AndroidModeAndChangedKeysAreAsked) {
  startTablet("a", "--profile rmppm");
  std::string file = home + "/cfg/known_hosts";
  std::vector<sshx::HostKeyChange> asked;
  bool answer = false;
  sshx::SetHostKeyPolicy({file, [&](const sshx::HostKeyChange& ch) {
                            asked.push_back(ch);
                            return answer;
                          }});
  ASSERT_TRUE(dial(tablet.password()));
  ASSERT_TRUE(asked.empty());

  // Reboot into Android mode: its own host key at the same address.
  tablet.exec("mv /sbin/init /sbin/init.stock && printf '#!/bin/sh\\nexec /usr/lib/sim/android-init\\n' > /sbin/init && "
              "chmod 755 /sbin/init");
  ASSERT_TRUE(tablet.reboot());
  auto refused = dial(tablet.password());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(core::ErrorKind::HostKeyRejected));
  EXPECT_NE(refused.error().text().find(tablet.addr() + ":22"), std::string::npos) << refused.error().text();
  ASSERT_EQ(asked.size(), 1u);
  answer = true;
  auto android = dial(tablet.password());
  ASSERT_TRUE(android) << android.error().text();
  auto [r, st] = (*android)->Run(Context::background(), "cat /proc/1/comm");
  EXPECT_NE(r.Stdout, "systemd\n");
  (*android)->Close();

  // Back to the stock system: both keys are known, nothing is asked.
  tablet.exec("mv /sbin/init.stock /sbin/init");
  ASSERT_TRUE(tablet.reboot());
  ASSERT_TRUE(dial(tablet.password()));
  EXPECT_EQ(asked.size(), 2u);

  // A key that changed with no mode switch is asked about too.
  answer = false;
  tablet.exec("dropbearkey -t ed25519 -f /tmp/k >/dev/null 2>&1 && cat /tmp/k > /etc/dropbear/dropbear_ed25519_host_key && "
              "systemctl restart dropbear");
  std::this_thread::sleep_for(500ms);
  auto changed = dial(tablet.password());
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().is(core::ErrorKind::HostKeyRejected));
  EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
