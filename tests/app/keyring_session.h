#pragma once
// A private Secret Service for tests: its own D-Bus session bus and a
// gnome-keyring-daemon unlocked with a test password, in a temporary folder.
// The test process points DBUS_SESSION_BUS_ADDRESS at it before any GLib call,
// so the user's real keyring is never touched.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "stop_process.h"

extern char** environ;

namespace apptest {

class KeyringSession {
 public:
  // Empty when it came up; otherwise why it did not.
  std::string start() {
    if (access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) return "/usr/bin/gnome-keyring-daemon is not installed";
    if (auto why = startBus(); !why.empty()) return why;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return "pipe failed";  // the child must not hold the write end
    keyringPid_ = spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0]);
    close(in[0]);
    // --unlock reads the keyring password from standard input up to its end.
    ssize_t w = write(in[1], "veyra-test-keyring", 18);
    close(in[1]);
    if (keyringPid_ <= 0 || w != 18) return "cannot start gnome-keyring-daemon";
    return waitForService() ? std::string() : "gnome-keyring-daemon did not take the Secret Service name";
  }

  // The same bus with, in place of the keyring, `program` (a Secret Service that
  // takes every call and answers none), started with the file where it notes
  // each call it took: callsFile().
  std::string startStalled(const std::string& program) {
    if (auto why = startBus(); !why.empty()) return why;
    keyringPid_ = spawn({program, callsFile()}, -1);
    if (keyringPid_ <= 0) return "cannot start " + program;
    return waitForService() ? std::string() : program + " did not take the Secret Service name";
  }
  std::string callsFile() const { return dir_ + "/calls"; }

  ~KeyringSession() {
    for (pid_t p : {keyringPid_, busPid_})
      testutil::stopProcess(p);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  const std::string& address() const { return address_; }

 private:
  std::string startBus() {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send"})
      if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    char tmpl[] = "/tmp/veyra-keyring-XXXXXX";
    if (!mkdtemp(tmpl)) return "mkdtemp failed";
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/home/.local/share");
    std::filesystem::create_directories(dir_ + "/run");
    chmod((dir_ + "/run").c_str(), 0700);
    address_ = "unix:path=" + dir_ + "/bus";

    // A path socket (not an abstract one) so clients inside other network
    // namespaces reach the same bus.
    busPid_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address_}, -1);
    if (busPid_ <= 0) return "cannot start dbus-daemon";
    if (!waitFor([&] { return access((dir_ + "/bus").c_str(), F_OK) == 0; })) return "dbus-daemon did not come up";

    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/home/.local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    unsetenv("DISPLAY");
    return {};
  }
  static bool waitForService() {
    return waitFor([] {
      return std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                         "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
                         "| grep -q 'boolean true'") == 0;
    });
  }
  static pid_t spawn(const std::vector<std::string>& argv, int stdinFd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }
  template <class F>
  static bool waitFor(F ok) {
    for (int i = 0; i < 100; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string dir_, address_;
  pid_t busPid_ = -1, keyringPid_ = -1;
};

}  // namespace apptest
