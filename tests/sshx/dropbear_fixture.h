#pragma once
// A Dropbear server of our own on 127.0.0.1, for the remote shell's tests until
// (and beside) the simulated tablet. It runs in a private mount namespace where
// root's home is /home/root (as on the tablet) and root has a known password, so
// neither the machine's accounts nor its files are touched. Needs root.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "stop_process.h"

extern char** environ;

namespace sshtest {

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string makeTempDir(const std::string& stem) {
  std::string tmpl = "/tmp/" + stem + "-XXXXXX";
  char* d = mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Why the local server cannot run here, or empty.
inline std::string dropbearUnavailable() {
  if (::geteuid() != 0) return "needs root (private mount namespace for the test server)";
  if (sh("command -v dropbear >/dev/null && command -v dropbearkey >/dev/null && command -v unshare >/dev/null") != 0)
    return "dropbear, dropbearkey or unshare missing";
  return "";
}

class Dropbear {
 public:
  std::string dir;       // holds the host keys, the account files and the home tree
  std::string home;      // the server's /home (root's home is home + "/root")
  std::string password = "s3cret 'pw'";
  int port = 0;

  // Makes the files; hostKeys names one or more key files inside dir (made once).
  bool prepare() {
    dir = makeTempDir("veyra-dropbear");
    if (dir.empty()) return false;
    home = dir + "/home";
    std::string q = "'" + dir + "'";
    std::string script =
        "set -e; cd " + q + "; mkdir -p home/root; chmod 700 home/root;"
        "dropbearkey -t ed25519 -f hostkey-a >/dev/null 2>&1;"
        "dropbearkey -t ed25519 -f hostkey-b >/dev/null 2>&1;"
        "h=$(openssl passwd -6 -stdin <<'PW'\n" + password + "\nPW\n);"
        "awk -F: -v h=\"$h\" 'BEGIN{OFS=\":\"} $1==\"root\"{$2=h} {print}' /etc/shadow > shadow;"
        "awk -F: 'BEGIN{OFS=\":\"} $1==\"root\"{$6=\"/home/root\"; $7=\"/bin/sh\"} {print}' /etc/passwd > passwd;"
        "chmod 600 shadow";
    return sh(script) == 0;
  }

  virtual ~Dropbear() {
    stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  virtual const char* kind() const { return "dropbear"; }

  virtual bool start(const std::string& hostKey = "hostkey-a") {
    if (dir.empty() && !prepare()) return false;
    if (port == 0) port = freePort();
    return spawn(accountMounts() + " && exec dropbear -F -E -p 127.0.0.1:" + std::to_string(port) + " -r " + dir +
                 "/" + hostKey + " 2>>" + dir + "/dropbear.log");
  }

  void stop() {
    if (pid_ > 0) {
      testutil::stopProcess(pid_);
      pid_ = -1;
    }
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::string rootHome() const { return home + "/root"; }


 protected:
  bool spawn(const std::string& inner) {
    const char* argv[] = {"unshare", "-m", "--propagation", "private", "sh", "-c", inner.c_str(), nullptr};
    if (posix_spawnp(&pid_, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    for (int i = 0; i < 100; ++i) {
      if (portAnswers(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string accountMounts() const {
    return "mount --bind " + dir + "/shadow /etc/shadow && mount --bind " + dir + "/passwd /etc/passwd && mount --bind " +
           home + " /home";
  }
  pid_t pid_ = -1;
};

// OpenSSH's sshd in the same kind of private mount namespace, root login on a
// loopback port of its own: the client must not be tuned to one server.
class OpenSsh : public Dropbear {
 public:
  const char* kind() const override { return "openssh"; }
  bool start(const std::string& = {}) override {
    if (dir.empty() && !prepare()) return false;
    if (port == 0) port = freePort();
    std::string conf = dir + "/sshd_config";
    {
      std::ofstream c(conf);
      c << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir << "/ssh_host_ed25519_key\n"
        << "PermitRootLogin yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM no\n"
        << "PubkeyAuthentication yes\nAuthorizedKeysFile .ssh/authorized_keys\nStrictModes no\n"
        << "PidFile none\nMaxSessions 200\nMaxStartups 100\n";
    }
    if (sh("ssh-keygen -q -t ed25519 -N '' -f '" + dir + "/ssh_host_ed25519_key' >/dev/null 2>&1 && mkdir -p /run/sshd") != 0)
      return false;
    return spawn(accountMounts() + " && exec /usr/sbin/sshd -D -e -f " + conf + " 2>>" + dir + "/sshd.log");
  }
};

// Why the OpenSSH server cannot run here, or empty.
inline std::string opensshUnavailable() {
  if (::geteuid() != 0) return "needs root (private mount namespace for the test server)";
  if (sh("test -x /usr/sbin/sshd && command -v ssh-keygen >/dev/null && command -v unshare >/dev/null") != 0)
    return "sshd (openssh-server), ssh-keygen or unshare missing";
  return "";
}

}  // namespace sshtest
