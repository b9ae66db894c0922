#pragma once
// One simulated tablet (tests/sim/tablet) for a test, stopped when it ends.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "sshx/client.h"

namespace sshtest {

inline std::string hostOutput(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class SimTablet {
 public:
  static std::string tool() { return std::string(VEYRA_SOURCE_DIR) + "/tests/sim/tablet"; }
  static std::string unavailable() {
    if (::geteuid() != 0) return "the simulated tablet needs root";
    if (::access(tool().c_str(), X_OK) != 0) return tool() + " is missing";
    return {};
  }
  // Empty when up, else the reason.
  std::string start(const std::string& name, const std::string& args) {
    int rc = 0;
    std::string out = hostOutput(tool() + " start --name " + name + " " + args + " 2>&1", &rc);
    if (rc != 0) return "tablet start failed: " + out;
    name_ = name;
    parse(out);
    return addr().empty() ? "no address in: " + out : "";
  }
  ~SimTablet() {
    if (!name_.empty()) hostOutput(tool() + " stop " + name_ + " >/dev/null 2>&1");
  }
  std::string exec(const std::string& script, int* rc = nullptr) const {
    return hostOutput(tool() + " exec " + name_ + " -- sh -c " + sshx::shellQuote(script) + " 2>&1", rc);
  }
  // Reboots and waits until SSH answers again.
  bool reboot() {
    int rc = 0;
    hostOutput(tool() + " reboot " + name_ + " --down 0 2>&1", &rc);
    return rc == 0;
  }
  std::string value(const std::string& k) const { return info_.count(k) ? info_.at(k) : ""; }
  std::string addr() const { return value("addr"); }
  std::string password() const { return value("password"); }
  std::string clientNetns() const { return value("client_netns"); }

 private:
  void parse(const std::string& out) {
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      if (auto eq = line.find('='); eq != std::string::npos) info_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  std::string name_;
  std::map<std::string, std::string> info_;
};

}  // namespace sshtest
