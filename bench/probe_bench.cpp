// Connect + device probe, ours against OpenSSH's ssh sending the same probe script
// over a fresh connection to the same simulated tablet (password login both ways).
// Prints medians and the ratio (ours / ssh). Needs root. Usage: probe_bench [ROUNDS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim_tablet.h"
#include "probe/probe.h"
#include "sshx/client.h"

using namespace std::chrono;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (auto no = simtest::SimTablet::unavailable(); !no.empty()) {
    std::fprintf(stderr, "probe_bench: %s\n", no.c_str());
    return 2;
  }
  // No user keys on either side: both log in by password.
  char home[] = "/tmp/veyra-probe-bench-XXXXXX";
  setenv("HOME", mkdtemp(home), 1);
  simtest::SimTablet sim;
  if (auto why = sim.start("pb-" + std::to_string(getpid() % 100000), "--profile rmpp"); !why.empty()) {
    std::fprintf(stderr, "probe_bench: %s\n", why.c_str());
    return 2;
  }
  const std::string script(probe::kScript);
  const std::string sshCmd = "sshpass -p " + simtest::shellWord(sim.password()) +
                             " ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
                             " -o PubkeyAuthentication=no root@" + sim.addr() + " " + simtest::shellWord(script);

  std::vector<double> ours, theirs;
  bool ok = true;
  std::string oursModel, theirsModel;
  for (int i = 0; i < rounds + 1; ++i) {  // the first round of each warms caches and is dropped
    auto t0 = steady_clock::now();
    auto c = sshx::Client::Dial(core::Context::background(), sim.addr(), sim.password());
    probe::Info info;
    if (!c || !probe::Run(core::Context::background(), **c, info)) ok = false;
    if (c) (void)(*c)->Close();
    double a = duration<double, std::milli>(steady_clock::now() - t0).count();
    oursModel = info.Model;

    t0 = steady_clock::now();
    int rc = 0;
    std::string out = simtest::runHost(sshCmd, &rc);
    double b = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (rc != 0 && out.empty()) ok = false;
    theirsModel = probe::parse(out).Model;
    if (i == 0) continue;
    ours.push_back(a);
    theirs.push_back(b);
  }
  if (!ok || oursModel != theirsModel || oursModel.empty()) {
    std::fprintf(stderr, "probe_bench: a run failed or the two disagree (%s / %s)\n", oursModel.c_str(),
                 theirsModel.c_str());
    return 1;
  }
  double o = median(ours), s = median(theirs);
  std::printf("connect + probe (%d rounds, %s)   ours %8.1f ms   ssh %8.1f ms   ratio %.2f\n", rounds,
              oursModel.c_str(), o, s, o / s);
  return 0;
}
