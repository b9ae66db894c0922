#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace platform {
namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

#ifdef _WIN32
std::string configDir() { return env("APPDATA"); }
std::string cacheDir() { return env("LOCALAPPDATA"); }
std::string homeDir() { return env("USERPROFILE"); }
#else
std::string homeDir() { return env("HOME"); }
std::string configDir() {
  std::string x = env("XDG_CONFIG_HOME");
  if (!x.empty() && x.front() == '/') return x;
  std::string h = homeDir();
  return h.empty() ? std::string() : h + "/.config";
}
std::string cacheDir() {
  std::string x = env("XDG_CACHE_HOME");
  if (!x.empty() && x.front() == '/') return x;
  std::string h = homeDir();
  return h.empty() ? std::string() : h + "/.cache";
}
#endif

std::string tempDir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

core::Status openInFileManager(const std::string& path) {
#ifdef _WIN32
  std::wstring wpath = std::filesystem::path(path).wstring();
  std::wstring cmd = L"explorer \"" + wpath + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return core::fail(core::Error("CreateProcess: error " + std::to_string(GetLastError())));
  CloseHandle(pi.hThread);
  std::thread([h = pi.hProcess] {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }).detach();
  return {};
#else
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return core::fail(core::Error("exec: \"xdg-open\": " + std::string(std::strerror(rc))));
  std::thread([pid] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
#endif
}

}  // namespace platform
