// Remote shell against OpenSSH's ssh on the same server: connect + a probe-like
// command on a fresh connection, and 100 sequential `true` on one connection
// (ssh with ControlMaster multiplexing). Prints medians and ratios (ours / ssh).
// Runs against a simulated tablet when the simulator is there, else against a
// Dropbear of our own on loopback (or when the second argument is "local");
// both need root. Usage: ssh_bench [ROUNDS] [local]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "../tests/sshx/dropbear_fixture.h"
#include "sim_tablet.h"
#include "sshx/client.h"

using namespace std::chrono;
using core::Context;
namespace fs = std::filesystem;

namespace {

// One command line that reads several device facts. Its output is discarded by both clients: ours
// checks only the exit code, and OpenSSH's output goes to /dev/null.
constexpr const char* kProbe =
    "cat /proc/1/comm; uname -m; cat /etc/version 2>/dev/null; df -k /home | tail -n 1; "
    "cat /proc/device-tree/model 2>/dev/null | tr -d '\\0'; echo; ls /etc/systemd/system | wc -l";

// For an even count this takes the upper of the two middle values; with four samples it returns
// the one at index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// fn runs and is timed even after an earlier failure, because fn() is evaluated before *ok. Once
// ok turns false, it stays false.
double timeMs(const std::function<bool()>& fn, bool* ok) {
  auto t0 = steady_clock::now();
  *ok = fn() && *ok;
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "ssh_bench: needs root (simulated tablet or private Dropbear)\n");
    return 2;
  }
  std::string work = sshtest::makeTempDir("veyra-sshbench");
  setenv("HOME", work.c_str(), 1);
  sshx::SetHostKeyPolicy({});

  simtest::SimTablet sim;
  sshtest::Dropbear local;
  std::string host, port = "22", password, target;
  bool wantLocal = argc > 2 && std::string(argv[2]) == "local";
  // The simulator is used unless "local" was asked for. If it is missing or fails to start, the
  // private Dropbear on loopback is tried next.
  if (!wantLocal && simtest::SimTablet::unavailable().empty() &&
      sim.start("sxbench" + std::to_string(::getpid() % 1000), "--profile rmppm").empty()) {
    host = sim.addr();
    password = sim.password();
    target = "simulated tablet (rmppm) at " + host;
  } else if (local.start()) {
    host = "127.0.0.1";
    port = std::to_string(local.port);
    password = local.password;
    target = "local Dropbear at " + local.addr();
  } else {
    std::fprintf(stderr, "ssh_bench: no server to measure against\n");
    return 2;
  }
  std::string addr = host + ":" + port;

  // Both clients log in with the same Ed25519 key.
  auto key = sshx::LoadOrCreateAppKey(work + "/key");
  if (!key) return std::fprintf(stderr, "ssh_bench: %s\n", key.error().text().c_str()), 2;
  {
    auto c = sshx::Client::Dial(Context::background(), addr, password, {});
    if (!c) return std::fprintf(stderr, "ssh_bench: %s\n", c.error().text().c_str()), 2;
    if (auto st = (*c)->InstallAuthorizedKey(Context::background(), (*key)->Public()); !st)
      return std::fprintf(stderr, "ssh_bench: %s\n", st.error().text().c_str()), 2;
  }
  sshx::SetExtraSigners({(*key)->signer});
  std::string keyFile = work + "/key/id_ed25519_tovik_assistant";
  std::string sock = work + "/cm.sock";
  // -F /dev/null ignores any user ssh configuration. BatchMode forbids prompts, so a failed key
  // login makes ssh exit instead of waiting for input.
  std::string ssh = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                    "-o LogLevel=ERROR -o IdentitiesOnly=yes -i " + keyFile + " -p " + port + " root@" + host;

  bool ok = true;
  std::vector<double> oursConnect, sshConnect;
  // Every round opens a fresh connection on both sides, so connection setup is part of each
  // sample.
  for (int i = 0; i < rounds; ++i) {
    oursConnect.push_back(timeMs([&] {
      auto c = sshx::Client::Dial(Context::background(), addr, "", {});
      if (!c) return false;
      auto [r, st] = (*c)->Run(Context::background(), kProbe);
      (*c)->Close();
      return st && r.ExitCode == 0;
    }, &ok));
    sshConnect.push_back(timeMs([&] {
      return sshtest::sh(ssh + " " + sshx::shellQuote(kProbe) + " >/dev/null") == 0;
    }, &ok));
  }

  std::vector<double> ours100, ssh100;
  // The reuse test runs a third as many rounds, but at least one: 10 rounds give 3.
  for (int i = 0; i < std::max(1, rounds / 3); ++i) {
    auto c = sshx::Client::Dial(Context::background(), addr, "", {});
    if (!c) return std::fprintf(stderr, "ssh_bench: %s\n", c.error().text().c_str()), 2;
    ours100.push_back(timeMs([&] {
      for (int k = 0; k < 100; ++k) {
        auto [r, st] = (*c)->Run(Context::background(), "true");
        if (!st || r.ExitCode != 0) return false;
      }
      return true;
    }, &ok));
    (*c)->Close();
    // The master connection is made outside the timing, as ours is.
    if (sshtest::sh(ssh + " -o ControlMaster=yes -o ControlPath=" + sock + " -fN") != 0) return 2;
    ssh100.push_back(timeMs([&] {
      for (int k = 0; k < 100; ++k)
        if (sshtest::sh(ssh + " -o ControlPath=" + sock + " true") != 0) return false;
      return true;
    }, &ok));
    sshtest::sh(ssh + " -o ControlPath=" + sock + " -O exit 2>/dev/null");
  }
  // The work folder is removed before ok is checked, so a failed run cleans up too.
  fs::remove_all(work);
  if (!ok) {
    std::fprintf(stderr, "ssh_bench: a measured run failed\n");
    return 1;
  }

  double oc = median(oursConnect), sc = median(sshConnect), o1 = median(ours100), s1 = median(ssh100);
  std::printf("target: %s (%d rounds, medians)\n", target.c_str(), rounds);
  std::printf("connect + probe      ours %8.1f ms   ssh %8.1f ms   ratio %.2f\n", oc, sc, oc / sc);
  std::printf("100 x Run(\"true\")    ours %8.1f ms   ssh %8.1f ms   ratio %.2f  (ssh multiplexed)\n", o1, s1, o1 / s1);
  return 0;
}
