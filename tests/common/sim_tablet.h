#pragma once
// A simulated tablet for one test: started through tests/sim/tablet under a name
// of its own and stopped when the test ends.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace simtest {

inline std::string shellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a host command; its standard output, and its exit status in *rc.
inline std::string runHost(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (rc) *rc = -1;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class SimTablet {
 public:
  static std::string tool() { return std::string(VEYRA_SOURCE_DIR) + "/tests/sim/tablet"; }

  // Whether this machine can run the simulator at all; empty when it can.
  static std::string unavailable() {
    if (geteuid() != 0) return "the simulated tablet needs root";
    if (access(tool().c_str(), X_OK) != 0) return tool() + " is missing";
    return {};
  }

  // Empty when the tablet is up; otherwise what went wrong.
  std::string start(const std::string& name, const std::string& args) {
    name_ = name;
    int rc = 0;
    std::string out = runHost(tool() + " start --name " + name + " " + args + " 2>&1", &rc);
    if (rc != 0) {
      name_.clear();
      return "tablet start failed: " + out;
    }
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      if (auto eq = line.find('='); eq != std::string::npos) info_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (addr().empty() || password().empty()) return "tablet start printed no address or password: " + out;
    return {};
  }
  ~SimTablet() {
    if (name_.empty()) return;
    // A tablet left behind holds an address and loop devices: try twice, then say so.
    for (int attempt = 0; attempt < 2; ++attempt) {
      int rc = 0;
      std::string out = runHost(tool() + " stop " + name_ + " 2>&1", &rc);
      if (rc == 0) return;
      if (attempt == 1) std::fprintf(stderr, "could not stop simulated tablet %s: %s\n", name_.c_str(), out.c_str());
    }
  }

  std::string value(const std::string& k) const {
    auto it = info_.find(k);
    return it == info_.end() ? std::string() : it->second;
  }
  std::string addr() const { return value("addr"); }
  std::string password() const { return value("password"); }
  std::string clientNetns() const { return value("client_netns"); }
  const std::string& name() const { return name_; }

  // A shell command run on the tablet as root; its output.
  std::string exec(const std::string& script, int* rc = nullptr) const {
    return runHost(tool() + " exec " + name_ + " -- sh -c " + shellWord(script) + " 2>&1", rc);
  }
  // Reboots and waits until SSH answers again.
  bool reboot() const { return control("reboot " + name_ + " --down 0") == 0; }
  // Cuts the power: every process of the tablet killed at once, no shutdown; the
  // next boot starts as after a power cut. Returns when SSH answers again.
  bool powercut() const { return control("fault " + name_ + " powercut 0") == 0; }
  int control(const std::string& args) const {
    int rc = 0;
    runHost(tool() + " " + args + " >/dev/null 2>&1", &rc);
    return rc;
  }

 private:
  std::string name_;
  std::map<std::string, std::string> info_;
};

// A home of the test process's own (set as HOME), so the user's own ~/.ssh keys
// and known hosts never take part in a test's logins.
inline std::string privateHome(const std::string& tag) {
  std::string tmpl = "/tmp/veyra-" + tag + "-home-XXXXXX";
  std::string h = mkdtemp(tmpl.data());
  setenv("HOME", h.c_str(), 1);
  return h;
}

// A tablet name of this test process's own: "<prefix>-<tag>-<pid>", so suites
// running at once never share a tablet.
inline std::string tabletName(const std::string& prefix, const std::string& tag) {
  return prefix + "-" + tag + "-" + std::to_string(getpid() % 100000);
}

}  // namespace simtest

// Starts a tablet for a test case (in a gtest test body), or skips the case on a
// machine where no simulated tablet can run.
#define START_SIM_TABLET(sim, name, args)                                                                 \
  do {                                                                                                    \
    if (auto no = simtest::SimTablet::unavailable(); !no.empty()) GTEST_SKIP() << "no simulated tablet: " << no; \
    std::string why = (sim).start(name, args);                                                            \
    ASSERT_EQ(why, "");                                                                                   \
  } while (0)
