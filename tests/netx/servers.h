/*
 * Starts real servers on the loopback address for network tests and hands out their ports, log
 * text and CA file. Each server class owns a TempDir and a Proc: the constructor writes any
 * configuration, starts the child, then blocks until the port answers or, for the HTTPS server,
 * until the child reports its port on standard output. A constructor throws if its server never
 * comes up. On POSIX the child is spawned directly and killed by pid. Under Wine, serve.sh start
 * and stop do the work, and marker files in the server's folder signal when each step is done.
 */
#pragma once
// Real servers on 127.0.0.1 for the download tests: an HTTPS file server with a
// throw-away certificate authority, tinyproxy (http proxy) and microsocks (socks5).
// Each runs as a child process that the fixture stops by its own pid. A Windows
// test under Wine starts them as Linux programs through tests/windows/serve.sh.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// posix_spawnp needs an environment array; passing this one gives each child the test process's
// own environment.
extern char** environ;
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

namespace fs = std::filesystem;

#ifdef _WIN32
using sock_t = SOCKET;
inline sock_t openTcp() {
  // A function-local static runs WSAStartup once per process, even with several threads. If it
  // fails, socket() below reports the failure as INVALID_SOCKET.
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
  return ::socket(AF_INET, SOCK_STREAM, 0);
}
inline void closeTcp(sock_t s) { ::closesocket(s); }
#else
using sock_t = int;
inline sock_t openTcp() { return ::socket(AF_INET, SOCK_STREAM, 0); }
inline void closeTcp(sock_t s) { ::close(s); }
#endif

// Binds to port 0, since the zeroed address leaves sin_port at 0, so the system picks a free
// loopback port. getsockname reads that port back, and the socket is closed before the number is
// returned for a server to use.
inline int freePort() {
  sock_t s = openTcp();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closeTcp(s);
  return ntohs(a.sin_port);
}

// A blocking connect to 127.0.0.1. It is true only when something is already accepting on that
// port.
inline bool portOpen(int port) {
  sock_t s = openTcp();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closeTcp(s);
  return ok;
}

// A loopback listener that nobody serves; connected() says whether a client came.
class Listener {
 public:
  // Binds to port 0 with a backlog of 4 and makes the socket non-blocking, so accept in
  // connected() returns at once instead of waiting for a client.
  Listener() : s_(openTcp()) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s_, 4);
    socklen_t len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
#ifdef _WIN32
    u_long on = 1;
    ::ioctlsocket(s_, FIONBIO, &on);
#else
    ::fcntl(s_, F_SETFL, ::fcntl(s_, F_GETFL) | O_NONBLOCK);
#endif
  }
  ~Listener() { closeTcp(s_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  // Each call takes at most one queued connection and closes it. With nothing queued, the
  // non-blocking accept fails and the call returns false, so a second call after one client is
  // false again.
  bool connected() {
    sock_t c = ::accept(s_, nullptr, nullptr);
#ifdef _WIN32
    if (c == INVALID_SOCKET) return false;
#else
    if (c < 0) return false;
#endif
    closeTcp(c);
    return true;
  }

 private:
  sock_t s_;
  int port_ = 0;
};

// Polls 100 times, 50 ms apart, so it gives up after about 5 s plus the time spent connecting.
inline void waitPort(int port) {
  for (int i = 0; i < 100; ++i) {
    if (portOpen(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("server did not start on port " + std::to_string(port));
}

#ifdef _WIN32
// The Linux name of a path under Wine's Z: drive (the whole Linux tree).
inline std::string unixPath(const fs::path& p) {
  std::string g = p.generic_string();
  // Strips only a Z: drive prefix, so "Z:/tmp/veyra-net-test-7" becomes "/tmp/veyra-net-test-7".
  // Paths on any other drive come back unchanged.
  if (g.size() >= 2 && (g[0] == 'Z' || g[0] == 'z') && g[1] == ':') g.erase(0, 2);
  return g;
}

// Runs tests/windows/serve.sh with args as a Linux program; done names the file
// whose appearance says it has finished.
inline void serve(const std::string& args, const fs::path& done) {
  std::string cmd = "/bin/sh " + std::string(VEYRA_NETX_FIXTURES) + "/../windows/serve.sh " + args;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    throw std::runtime_error("cannot start serve.sh: error " + std::to_string(GetLastError()));
  // Both handles are closed at once and the process is never waited on; completion is judged only
  // by the done file.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Up to 300 checks 50 ms apart, about 15 s, for the marker file to appear.
  for (int i = 0; i < 300 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(done)) throw std::runtime_error("serve.sh " + args + " did not finish");
}

// One server started by serve.sh; stopped by its pid when this ends.
class Proc {
 public:
  Proc(const std::string& kind, const fs::path& dir, int port = 0) : dir_(dir) {
    // Windows quoting: Wine splits the command line into the Linux argv.
    std::string args = "start " + kind + " \"" + unixPath(dir) + "\"";
    // The https kind is started with port 0, which adds no port argument; the proxies get the port
    // that freePort chose.
    if (port) args += " " + std::to_string(port);
    serve(args, dir / "pid");
  }
  // A throw from a destructor would end the program, so a failed stop is swallowed here.
  ~Proc() {
    try {
      serve("stop \"" + unixPath(dir_) + "\"", dir_ / "stopped");
    } catch (...) {
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

 private:
  fs::path dir_;
};
#else
// A child process; its standard output goes to outFile.
class Proc {
 public:
  // Standard output goes to outFile and standard error to outFile plus ".err", both truncated. The
  // args array points into argv's strings, which stay alive until posix_spawnp returns.
  // posix_spawnp searches PATH for args[0].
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
    // The file actions are destroyed before the throw, so a failed start leaks nothing.
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Proc() {
    // SIGKILL cannot be caught by the child. waitpid then reaps it, so no zombie outlives the
    // fixture.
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

#endif

inline std::string readFile(const fs::path& p) {
  // A missing or unreadable file yields an empty string, which the polling loops read as "not
  // yet".
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
#ifdef _WIN32
  // Under /tmp on the Linux side, where the servers started by serve.sh see it too.
  TempDir() {
    std::random_device rd;
    // create_directory returns false when the name already exists, so a clash simply tries another
    // random number, up to 100 times.
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      fs::path p = "Z:/tmp/veyra-net-test-" + std::to_string(rd());
      std::error_code ec;
      if (fs::create_directory(p, ec)) path_ = p;
    }
    if (path_.empty()) throw std::runtime_error("cannot make a folder under Z:/tmp");
  }
#else
  TempDir() {
    char tmpl[] = "/tmp/veyra-net-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
#endif
  // The error_code overload keeps the destructor from throwing if removal fails.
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
    fs::path out = dir_.path() / "server.out";
#ifdef _WIN32
    proc_ = std::make_unique<Proc>("https", dir_.path());
#else
    // make_certs.sh must create ca.pem, server.pem and server.key in the folder before the server
    // is started with them.
    std::string cmd = "sh '" + std::string(VEYRA_NETX_FIXTURES) + "/make_certs.sh' '" + dir_.path().string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make test certificates");
    proc_ = std::make_unique<Proc>(
        std::vector<std::string>{"python3", std::string(VEYRA_NETX_FIXTURES) + "/https_server.py", "--dir",
                                 root().string(), "--cert", (dir_.path() / "server.pem").string(), "--key",
                                 (dir_.path() / "server.key").string()},
        out);
#endif
    // Polls up to 200 times, 50 ms apart, about 10 s. Requiring a newline means the port number
    // has been fully written before stoi reads it: "PORT 43121\n" yields substr(5) and then 43121.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::string text = readFile(out);
      if (text.rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos) port_ = std::stoi(text.substr(5));
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child's stderr text is put into the exception so a failed start explains itself.
    if (port_ == 0) throw std::runtime_error("https server did not start: " + readFile(out.string() + ".err"));
  }
  fs::path root() const { return dir_.path() / "www"; }
  std::string caFile() const { return (dir_.path() / "ca.pem").string(); }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  void put(const std::string& name, const std::string& content) const {
    // The parent folders are created first, so put("a/b.txt", ...) works even when root()/a does
    // not exist yet.
    fs::create_directories((root() / name).parent_path());
    std::ofstream(root() / name, std::ios::binary) << content;
  }

 private:
  TempDir dir_;
  // Members are destroyed in reverse order, so proc_ stops the child before dir_ deletes the
  // folder it serves and logs into. Tinyproxy and Microsocks declare proc_ last for the same
  // reason.
  std::unique_ptr<Proc> proc_;
  int port_ = 0;
};

// tinyproxy as an http proxy; log() shows the requests it carried.
class Tinyproxy {
 public:
  // The port is chosen before start because tinyproxy's configuration file must name it.
  Tinyproxy() : port_(freePort()) {
#ifdef _WIN32
    proc_ = std::make_unique<Proc>("tinyproxy", dir_.path(), port_);
#else
    fs::path conf = dir_.path() / "tinyproxy.conf";
    // LogLevel Connect makes the log record each proxied connection, which log() returns.
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\n"
                        << "LogFile \"" << (dir_.path() / "tinyproxy.log").string() << "\"\nLogLevel Connect\n"
                        << "MaxClients 20\n";
    proc_ = std::make_unique<Proc>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()},
                                   dir_.path() / "tinyproxy.out");
#endif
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
#ifdef _WIN32
    proc_ = std::make_unique<Proc>("microsocks", dir_.path(), port_);
#else
    proc_ = std::make_unique<Proc>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)},
        dir_.path() / "microsocks.out");
#endif
    waitPort(port_);
  }
  int port() const { return port_; }
  std::string log() const {
    // Both streams are joined because the class comment says microsocks writes its per-client
    // lines to standard error.
    return readFile(dir_.path() / "microsocks.out") + readFile(dir_.path() / "microsocks.out.err");
  }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Proc> proc_;
};

}  // namespace nettest
