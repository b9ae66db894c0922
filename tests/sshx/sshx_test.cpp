// The remote shell against a Dropbear server of our own on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <future>
#include <thread>

#include "dropbear_fixture.h"
#include "i18n/i18n.h"
#include "sshx/client.h"
#include "sshx/hostkeys.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Context;
using sshtest::Dropbear;

namespace {

// Collects every line a client's logger hands over. The logger lambda captures this, so a Lines
// must outlive any client dialled with it; each test declares it before the client for that
// reason.
struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  sshx::Logger logger() {
    // Each append takes mu, the same lock get takes, so a snapshot never sees a half-inserted
    // entry.
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      v.emplace_back(l);
    };
  }
  std::vector<std::string> get() {
    // Returns a copy made under the lock, so has and the tests can walk it while more lines
    // arrive.
    std::lock_guard lk(mu);
    return v;
  }
  bool has(std::string_view part) {
    for (auto& l : get())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Processes on this machine whose command line is exactly argv (the test
// server shares our process namespace).
int processesWith(const std::string& argv) {
  // Counts processes whose NUL-separated cmdline, with each NUL turned into a space, equals argv
  // plus one trailing space. For example, "sleep\093345\0" becomes "sleep 93345 ", which matches
  // argv "sleep 93345" but not a shell running "sh -c sleep 93345".
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only all-digit names are process directories; entries such as "self" or "sys" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = sshtest::readText(e.path() / "cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd == argv + " ") ++n;
  }
  return n;
}

// Sockets this process holds open.
int openSockets() {
  // Counts descriptors whose link target starts with "socket:".
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code overload turns a descriptor that vanished between listing and reading into an
    // empty path rather than an exception, so it is simply not counted.
    if (fs::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Every case runs against Dropbear (the tablet's server) and against OpenSSH.
class Sshx : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs once for the parameterised suite, so both servers are started a single time and shared by
  // every case. A server that is unavailable or fails to start leaves its reason in skips_, and
  // SetUp skips that parameter with it.
  static void SetUpTestSuite() {
    i18n::Set("en");
    // No key of the machine's user may take part: an empty home of our own.
    home_ = sshtest::makeTempDir("veyra-sshx-home");
    // With HOME pointing at the empty temp directory and the extra signers and host-key policy set
    // to empty values, only the server password (or a key a case sets itself) can log in.
    setenv("HOME", home_.c_str(), 1);
    sshx::SetExtraSigners({});
    sshx::SetHostKeyPolicy({});
    for (std::string kind : {"dropbear", "openssh"}) {
      std::string why = kind == "dropbear" ? sshtest::dropbearUnavailable() : sshtest::opensshUnavailable();
      if (why.empty()) {
        // OpenSsh is stored as a Dropbear pointer, so every case drives both servers through one
        // interface.
        Dropbear* s = kind == "dropbear" ? new Dropbear() : new sshtest::OpenSsh();
        servers_[kind] = s;
        // The server stays in servers_ even when it fails to start, so TearDownTestSuite still
        // deletes it.
        if (!s->start()) why = "the local " + kind + " server did not start";
      }
      skips_[kind] = why;
    }
  }
  static void TearDownTestSuite() {
    for (auto& [k, s] : servers_) delete s;
    servers_.clear();
    fs::remove_all(home_);
  }
  void SetUp() override {
    if (!skips_[GetParam()].empty()) GTEST_SKIP() << skips_[GetParam()];
    server_ = servers_[GetParam()];
  }
  // Dials the current parameter's server with a 20 s bound that covers only the dial; the context
  // is cancelled as soon as Dial returns. On failure it records a non-fatal failure carrying the
  // error text and returns nullptr, so the caller's ASSERT_TRUE(c) ends the case.
  std::shared_ptr<sshx::Client> dial(Lines* lines = nullptr) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 20s);
    auto c = sshx::Client::Dial(ctx, server_->addr(), server_->password, lines ? lines->logger() : sshx::Logger{});
    cancel();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? *c : nullptr;
  }

  // Static, so the home directory, skip reasons and servers are shared by every case and both
  // parameters; server_ is per case.
  static inline std::string home_;
  static inline std::map<std::string, std::string> skips_;
  static inline std::map<std::string, Dropbear*> servers_;
  Dropbear* server_ = nullptr;
};

TEST_P(Sshx, DialByPasswordLogsAndRuns) {
  Lines lines;
  auto c = dial(&lines);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Host(), server_->addr());
  // A dial logs exactly one line; later tests erase it before comparing output.
  EXPECT_EQ(lines.get(), std::vector<std::string>{"Connected to " + server_->addr()});
  auto [r, st] = c->Run(Context::background(), "echo out; echo err >&2; id -u");
  ASSERT_TRUE(st) << st.error().text();
  // id -u prints 0, so the commands run as root on both servers.
  EXPECT_EQ(r.Stdout, "out\n0\n");
  EXPECT_EQ(r.Stderr, "err\n");  // the group-id line never shows
  EXPECT_EQ(r.ExitCode, 0);
}

TEST_P(Sshx, DialFailures) {
  auto bg = Context::background();
  // Wrong password, no key at all: refused as BadPassword.
  auto bad = sshx::Client::Dial(bg, server_->addr(), "wrong", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(core::ErrorKind::BadPassword));
  EXPECT_EQ(bad.error().text(), sshx::BadPasswordError().text());

  // Neither password nor key: asked for before any traffic (the port is closed).
  int closed = sshtest::freePort();
  auto none = sshx::Client::Dial(bg, "127.0.0.1:" + std::to_string(closed), "", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("Enter the SSH password")) << none.error().text();

  // A closed port: unreachable, naming the address with its port.
  auto refused = sshx::Client::Dial(bg, "127.0.0.1:" + std::to_string(closed), "pw", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Cannot reach 127.0.0.1:" + std::to_string(closed) + ": "))
      << refused.error().text();

  // A host without a port is dialled on 22.
  if (!sshtest::portAnswers(22)) {
    auto p22 = sshx::Client::Dial(bg, "127.0.0.1", "pw", {});
    ASSERT_FALSE(p22);
    EXPECT_TRUE(p22.error().text().starts_with("Cannot reach 127.0.0.1:22: ")) << p22.error().text();
  }

  // A server that accepts but never speaks: the caller's deadline ends the handshake.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 4);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  auto [ctx, cancel] = Context::withTimeout(bg, 700ms);
  auto t0 = core::Clock::now();
  auto silent = sshx::Client::Dial(ctx, "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "pw", {});
  auto took = core::Clock::now() - t0;
  cancel();
  ::close(lfd);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().text().starts_with("SSH handshake failed: ")) << silent.error().text();
  EXPECT_TRUE(silent.error().is(core::ErrorKind::DeadlineExceeded));
  EXPECT_LT(took, 5s);
}

TEST_P(Sshx, ExitCodesFollowTheReturnContract) {
  Lines lines;
  auto c = dial(&lines);
  ASSERT_TRUE(c);
  auto bg = Context::background();
  // Run reports a nonzero exit only through ExitCode, with a successful status.
  auto [r, st] = c->Run(bg, "exit 3");
  EXPECT_TRUE(st);
  EXPECT_EQ(r.ExitCode, 3);
  // RunLogged turns a nonzero exit into an error, but the output printed before the exit still
  // reaches the logger.
  auto logged = c->RunLogged(bg, "echo before; exit 3");
  ASSERT_FALSE(logged);
  EXPECT_EQ(logged.error().text(), "remote command exited with code 3");
  EXPECT_TRUE(lines.has("before"));
  auto ok = c->RunLogged(bg, "true");
  EXPECT_TRUE(ok);
  auto w = c->WriteFile(bg, "/proc/nope/x", sshx::fromString("x"), "644");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().text().starts_with("failed to write /proc/nope/x (exit code ")) << w.error().text();
}

TEST_P(Sshx, OutputIsSplitIntoLinesAcrossBothStreams) {
  Lines lines;
  auto c = dial(&lines);
  ASSERT_TRUE(c);
  // The stdout pieces show CR LF trimmed, the empty line dropped and the final "  c" without its
  // line feed still delivered when the command ends.
  auto st = c->RunLogged(Context::background(), "printf 'a\\r\\nb\\n\\n  c'");
  ASSERT_TRUE(st) << st.error().text();
  // Bare CRs are not line ends, so three progress updates come out as one line.
  st = c->RunLogged(Context::background(), "printf '10%%\\r20%%\\r30%%\\n' >&2");
  ASSERT_TRUE(st) << st.error().text();
  auto got = lines.get();
  got.erase(got.begin());  // "Connected to"
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "  c", "10%\r20%\r30%"}));
}

// Progress on stdout without its line feed yet, an error line on stderr meanwhile:
// two lines, not one glued line.
TEST_P(Sshx, EachStreamHasItsOwnLineBuffer) {
  Lines lines;
  auto c = dial(&lines);
  ASSERT_TRUE(c);
  // The stderr line is complete first and is logged at once, while stdout's partial "Downloading
  // 10%" waits in its own buffer until " 20%\n" finishes it.
  auto st = c->RunLogged(Context::background(),
                         "printf 'Downloading 10%%'; sleep 0.2; echo 'wget: server returned error' >&2; sleep 0.2; "
                         "printf ' 20%%\\n'");
  ASSERT_TRUE(st) << st.error().text();
  auto got = lines.get();
  got.erase(got.begin());  // "Connected to"
  EXPECT_EQ(got, (std::vector<std::string>{"wget: server returned error", "Downloading 10% 20%"}));
}

// What a capture keeps is bounded; past the bound the command is stopped with a
// clear error and the connection goes on. Logged output is passed on, not kept.
TEST_P(Sshx, OutputBeyondTheCaptureBoundIsRefused) {
  Lines lines;
  auto c = dial(&lines);
  ASSERT_TRUE(c);
  auto bg = Context::background();
  // 100,000,000 bytes exceed the bound of 16 << 20 = 16,777,216 bytes. The command is stopped
  // before "never-here", ExitCode is -1, and at most 16,777,216 bytes are kept.
  auto [r, st] = c->Run(bg, "head -c 100000000 /dev/zero; echo never-here");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "the remote command's output exceeds 16 MiB; stopped");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_LE(r.Stdout.size(), size_t(16) << 20);
  i18n::Set("zh");
  auto [rz, stz] = c->Run(bg, "head -c 20000000 /dev/zero");
  // The language is set back before the assertions, so a failing ASSERT does not leave later cases
  // in Chinese.
  i18n::Set("en");
  ASSERT_FALSE(stz);
  EXPECT_EQ(stz.error().text(), "远端命令输出超过 16 MiB, 已停止");

  // 300000 bytes with no line feed reach the logger in bounded pieces.
  size_t before = lines.get().size();
  ASSERT_TRUE(c->RunLogged(bg, "head -c 300000 /dev/zero | tr '\\0' a"));
  auto got = lines.get();
  size_t total = 0;
  for (size_t i = before; i < got.size(); ++i) {
    EXPECT_LE(got[i].size(), sshx::LineWriter::kMaxLine);
    EXPECT_EQ(got[i].find_first_not_of('a'), std::string::npos);
    total += got[i].size();
  }
  EXPECT_EQ(total, 300000u);
  // The refusals above left the same connection usable.
  auto [r2, st2] = c->Run(bg, "echo fine");
  EXPECT_EQ(r2.Stdout, "fine\n");
}

// Ports outside 1-65535 or not numbers are refused before anything is dialled.
TEST_P(Sshx, PortsAreCheckedBeforeDialling) {
  struct Case {
    std::string addr, port;
  };
  // Each case gives the address and the port text the message must quote verbatim. They cover out
  // of range, empty, non-numeric, zero, negative, trailing junk, and a bracketed IPv6 host.
  for (const Case& k : std::vector<Case>{{"127.0.0.1:99999", "99999"},
                                         {"127.0.0.1:", ""},
                                         {"127.0.0.1:abc", "abc"},
                                         {"127.0.0.1:0", "0"},
                                         {"127.0.0.1:65536", "65536"},
                                         {"127.0.0.1:-22", "-22"},
                                         {"[::1]:70000", "70000"},
                                         {"127.0.0.1:22x", "22x"}}) {
    auto d = sshx::Client::Dial(Context::background(), k.addr, "pw", {});
    ASSERT_FALSE(d) << k.addr;
    EXPECT_EQ(d.error().text(), "invalid port \"" + k.port + "\" in " + k.addr + ": it must be a number from 1 to 65535")
        << k.addr;
  }
  i18n::Set("zh");
  auto z = sshx::Client::Dial(Context::background(), "127.0.0.1:99999", "pw", {});
  i18n::Set("en");
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text(), "端口 \"99999\" 无效 (127.0.0.1:99999): 须为 1 到 65535 之间的数字");
  // The highest port is a port: it is dialled (and nothing answers there).
  if (!sshtest::portAnswers(65535)) {
    auto top = sshx::Client::Dial(Context::background(), "127.0.0.1:65535", "pw", {});
    ASSERT_FALSE(top);
    EXPECT_TRUE(top.error().text().starts_with("Cannot reach 127.0.0.1:65535: ")) << top.error().text();
  }
}

TEST_P(Sshx, RefusedKeyWithoutPasswordAsksForThePassword) {
  std::string dir = sshtest::makeTempDir("veyra-otherkey");
  // A fresh key in a temp directory, so the server does not know it.
  auto key = sshx::LoadOrCreateAppKey(dir);
  ASSERT_TRUE(key);
  sshx::SetExtraSigners({(*key)->signer});  // not in the server's authorized_keys
  auto d = sshx::Client::Dial(Context::background(), server_->addr(), "", {});
  auto wrong = sshx::Client::Dial(Context::background(), server_->addr(), "wrong", {});
  // The signers are reset before any assertion, so an ASSERT that returns early cannot leave the
  // refused key active for later cases.
  sshx::SetExtraSigners({});
  fs::remove_all(dir);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(core::ErrorKind::BadPassword));
  // With an empty password a refused key is reported as KeyRefusedError, still of kind
  // BadPassword. With a password the plain BadPasswordError wins.
  EXPECT_EQ(d.error().text(), sshx::KeyRefusedError().text());
  EXPECT_TRUE(d.error().text().starts_with("The device refused the key login; enter the SSH password"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), sshx::BadPasswordError().text());
}

TEST_P(Sshx, ScriptEnvironmentNamesMustBeShellIdentifiers) {
  Lines lines;
  auto c = dial(&lines);
  ASSERT_TRUE(c);
  // Empty, leading digit, space, shell syntax, '=', non-ASCII and '-' are all refused before
  // anything runs. That is why "ran" is never logged and the marker file is never created.
  for (std::string bad : {"", "1X", "A B", "X;touch /tmp/veyra-env-injected", "A=B", "Ä", "X-Y"}) {
    auto st = c->RunScript(Context::background(), "echo ran\n", {{bad, "v"}});
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "invalid environment variable name: " + bad);
  }
  EXPECT_FALSE(lines.has("ran"));
  EXPECT_FALSE(fs::exists("/tmp/veyra-env-injected"));
  // A leading underscore followed by a digit is a valid name.
  ASSERT_TRUE(c->RunScript(Context::background(), "echo \"$_A1\"\n", {{"_A1", "ok-value"}}));
  EXPECT_TRUE(lines.has("ok-value"));
}

TEST_P(Sshx, ScriptsFilesAndTarStreams) {
  Lines lines;
  auto c = dial(&lines);
  ASSERT_TRUE(c);
  auto bg = Context::background();
  // Quotes, backquotes, $, a backslash and separators must pass through the environment unchanged.
  std::string odd = "it's \"odd\" $HOME `x` \\ ;|&";
  auto st = c->RunScript(bg, "echo \"$UI_LANG\"\nprintf '%s\\n' \"$ODD\"\n", {{"UI_LANG", "en"}, {"ODD", odd}});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(lines.has("en"));
  EXPECT_TRUE(lines.has(odd));

  std::string base = "/home/root/wf-" + std::to_string(::getpid());
  std::string path = base + "/new dir/it's here.txt";
  // 3 << 20 = 3,145,728 bytes. Every 4099th byte is set to one of 23 letters, so a chunk that was
  // reordered, repeated or lost shows up in the comparison.
  std::string data(3 << 20, 'x');  // larger than any channel window
  for (size_t i = 0; i < data.size(); i += 4099) data[i] = static_cast<char>('a' + i % 23);
  size_t before = lines.get().size();
  st = c->WriteFile(bg, path, sshx::fromString(data), "755");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(lines.get().at(before), "Writing " + path);
  // The server's /home is the local server_->home: "/home/root/wf-N/..." is read from home +
  // "/root/wf-N/...".
  std::string local = server_->home + path.substr(std::string("/home").size());
  EXPECT_EQ(sshtest::readText(local), data);
  struct stat sb{};
  ASSERT_EQ(::stat(local.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);

  // A gzip tar made here, unpacked there.
  std::string src = sshtest::makeTempDir("veyra-tar");
  ASSERT_EQ(sshtest::sh("cd " + src + " && mkdir -p t/sub && echo one > t/a.txt && echo two > t/sub/b.txt && tar czf x.tgz -C t ."), 0);
  std::string tgz = sshtest::readText(src + "/x.tgz");
  // StreamTar feeds the archive to the command's stdin, which the "-" in tar -xzf - reads.
  st = c->StreamTar(bg, sshx::fromString(tgz), "mkdir -p " + sshx::shellQuote(base + "/tar") + " && tar -xzf - -C " +
                                                   sshx::shellQuote(base + "/tar"));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(sshtest::readText(server_->home + "/root/wf-" + std::to_string(::getpid()) + "/tar/sub/b.txt"), "two\n");
  fs::remove_all(src);

  // Big output arrives whole.
  auto [r, rs] = c->Run(bg, "head -c 5000000 /dev/zero | tr '\\0' y");
  ASSERT_TRUE(rs) << rs.error().text();
  EXPECT_EQ(r.Stdout.size(), 5000000u);
  EXPECT_EQ(r.Stdout.find_first_not_of('y'), std::string::npos);
  c->Run(bg, "rm -rf " + sshx::shellQuote(base));
}

TEST_P(Sshx, CancelKillsTheWholeCommandAndLeavesOthersRunning) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto bg = Context::background();
  // 3000 + pid % 1000 is a four-digit tag. For pid 12345 it is 3345, giving "sleep 73345", "sleep
  // 83345" and "sleep 93345", values unlikely to match anything else running.
  std::string tag = std::to_string(3000 + ::getpid() % 1000);
  // Long command one: a background child, a double-forked grandchild and a sleep.
  std::string victim = "sleep 7" + tag + " & (sleep 8" + tag + " &) ; sleep 9" + tag;
  auto [vctx, vcancel] = Context::withCancel(bg);
  auto victimDone = std::async(std::launch::async, [&] { return c->Run(vctx, victim); });
  // Long command two and a short probe-like command alongside.
  auto other = std::async(std::launch::async, [&] { return c->Run(bg, "sleep 2; echo survived"); });
  // Waits up to 50 × 50 ms = 2.5 s for the foreground sleep to start.
  for (int i = 0; i < 50 && processesWith("sleep 9" + tag) == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(processesWith("sleep 9" + tag), 1);
  ASSERT_EQ(processesWith("sleep 8" + tag), 1);
  // A third command on the same connection while the other two run.
  auto [pr, pst] = c->Run(bg, "uname -m; cat /proc/loadavg");
  EXPECT_TRUE(pst);
  EXPECT_FALSE(pr.Stdout.empty());

  auto t0 = core::Clock::now();
  vcancel();
  auto [vr, vst] = victimDone.get();
  // The cancelled Run returns within 1 s with "context canceled" and ExitCode -1.
  EXPECT_LT(core::Clock::now() - t0, 1s);
  ASSERT_FALSE(vst);
  EXPECT_EQ(vst.error().text(), "context canceled");
  EXPECT_EQ(vr.ExitCode, -1);
  int left = 0;
  // Polls up to 40 × 50 ms = 2 s for all three sleeps to go, including the double-forked one that
  // is no longer the shell's child.
  for (int i = 0; i < 40; ++i) {
    left = processesWith("sleep 7" + tag) + processesWith("sleep 8" + tag) + processesWith("sleep 9" + tag);
    if (left == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, 0) << "the cancelled command left processes running";

  auto [or_, ost] = other.get();
  ASSERT_TRUE(ost) << ost.error().text();
  EXPECT_EQ(or_.Stdout, "survived\n");
  // The connection stays usable.
  auto [r2, st2] = c->Run(bg, "echo again");
  EXPECT_EQ(r2.Stdout, "again\n");
}

TEST_P(Sshx, DeadlineEndsALongCommand) {
  Lines lines;
  auto c = dial(&lines);
  ASSERT_TRUE(c);
  // Long enough for "started" to arrive on a busy machine, far below the command.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 2s);
  auto t0 = core::Clock::now();
  auto st = c->RunLogged(ctx, "echo started; sleep 30; echo late");
  cancel();
  EXPECT_LT(core::Clock::now() - t0, 6s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  // Gives output still in flight time to reach the logger before the checks.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(lines.has("started"));
  EXPECT_FALSE(lines.has("late"));
}

TEST_P(Sshx, FailingInputAbortsTheCommand) {
  auto c = dial();
  ASSERT_TRUE(c);
  int calls = 0;
  // Supplies 1000 'z' bytes on each of the first three calls and fails on the fourth. Its error
  // text must become the command's status unchanged.
  sshx::Source broken = [&calls](char* buf, size_t cap) -> core::Result<size_t> {
    if (++calls > 3) return core::fail(core::Error("pipe broke"));
    std::memset(buf, 'z', std::min<size_t>(cap, 1000));
    return std::min<size_t>(cap, 1000);
  };
  auto st = c->RunLogged(Context::background(), "cat >/dev/null; echo never", broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "pipe broke");
}

TEST_P(Sshx, CloseEndsRunningCommandsAndLaterOnesFail) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto running = std::async(std::launch::async, [&] { return c->Run(Context::background(), "sleep 20"); });
  // Gives the command time to start before Close.
  std::this_thread::sleep_for(300ms);
  auto t0 = core::Clock::now();
  EXPECT_TRUE(c->Close());
  auto [r, st] = running.get();
  // Close ends the running command within 2 s. Afterwards opening a new session fails, so later
  // Run calls report "failed to open SSH session".
  EXPECT_LT(core::Clock::now() - t0, 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("remote command failed: ")) << st.error().text();
  auto [r2, st2] = c->Run(Context::background(), "true");
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().text().starts_with("failed to open SSH session: ")) << st2.error().text();
}

// Each connection's socket goes with it: after Close, after the last reference,
// after a refused login. A socket left open keeps the server's session alive (a
// tablet rebooting waits on it) and leaks a descriptor per dial.
TEST_P(Sshx, ClosedAndFailedDialsLeaveNoSocketOpen) {
  int before = openSockets();
  auto c = dial();
  ASSERT_TRUE(c);
  // One dial holds exactly one socket, and each path below must bring the count back to the
  // starting number.
  ASSERT_EQ(openSockets(), before + 1);
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(openSockets(), before) << "after Close";
  c = dial();
  ASSERT_TRUE(c);
  // Dropping the last shared_ptr without Close must release the socket too.
  c.reset();
  EXPECT_EQ(openSockets(), before) << "after the last reference";
  auto bad = sshx::Client::Dial(Context::background(), server_->addr(), "wrong", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(openSockets(), before) << "after a refused login";
}

// The name generator returns the parameter, so cases are named by server, such as .../dropbear and
// .../openssh.
INSTANTIATE_TEST_SUITE_P(Servers, Sshx, ::testing::Values("dropbear", "openssh"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
