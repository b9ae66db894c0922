#pragma once
// Real servers on 127.0.0.1 for the download tests: an HTTPS file server with a
// throw-away certificate authority, tinyproxy (http proxy) and microsocks (socks5).
// Each runs as a child process that the fixture stops by its own pid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nettest {

namespace fs = std::filesystem;

inline int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool portOpen(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

inline void waitPort(int port) {
  for (int i = 0; i < 100; ++i) {
    if (portOpen(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("server did not start on port " + std::to_string(port));
}

// A child process; its standard output goes to outFile.
class Proc {
 public:
  Proc(std::vector<std::string> argv, const fs::path& outFile) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (outFile.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Proc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

 private:
  pid_t pid_ = -1;
};

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/veyra-net-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The certificate authority and the HTTPS server serving files from root().
class HttpsServer {
 public:
  HttpsServer() {
    fs::create_directories(root());
    std::string cmd = "sh '" + std::string(VEYRA_NETX_FIXTURES) + "/make_certs.sh' '" + dir_.path().string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make test certificates");
    fs::path out = dir_.path() / "server.out";
    proc_ = std::make_unique<Proc>(
        std::vector<std::string>{"python3", std::string(VEYRA_NETX_FIXTURES) + "/https_server.py", "--dir",
                                 root().string(), "--cert", (dir_.path() / "server.pem").string(), "--key",
                                 (dir_.path() / "server.key").string()},
        out);
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::string text = readFile(out);
      if (text.rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos) port_ = std::stoi(text.substr(5));
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_ == 0) throw std::runtime_error("https server did not start: " + readFile(out.string() + ".err"));
  }
  fs::path root() const { return dir_.path() / "www"; }
  std::string caFile() const { return (dir_.path() / "ca.pem").string(); }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  void put(const std::string& name, const std::string& content) const {
    fs::create_directories((root() / name).parent_path());
    std::ofstream(root() / name, std::ios::binary) << content;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Proc> proc_;
  int port_ = 0;
};

// tinyproxy as an http proxy; log() shows the requests it carried.
class Tinyproxy {
 public:
  Tinyproxy() : port_(freePort()) {
    fs::path conf = dir_.path() / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
                        << "LogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\nLogLevel Connect\n"
                        << "MaxClients 20\n";
    proc_ = std::make_unique<Proc>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()},
                                   dir_.path() / "tinyproxy.out");
    waitPort(port_);
  }
  int port() const { return port_; }
  std::string log() const { return readFile(dir_.path() / "tinyproxy.log"); }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Proc> proc_;
};

// microsocks as a socks5 proxy; log() is its standard error, one line per client.
class Microsocks {
 public:
  Microsocks() : port_(freePort()) {
    proc_ = std::make_unique<Proc>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)},
        dir_.path() / "microsocks.out");
    waitPort(port_);
  }
  int port() const { return port_; }
  std::string log() const {
    return readFile(dir_.path() / "microsocks.out") + readFile(dir_.path() / "microsocks.out.err");
  }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Proc> proc_;
};

}  // namespace nettest
