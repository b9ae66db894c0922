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
#ifdef _WIN32
// The wide environment: the narrow one is in the ANSI code page, not UTF-8.
std::string env(const char* name) {
  std::wstring wname(name, name + std::strlen(name));
  const wchar_t* v = _wgetenv(wname.c_str());
  if (!v || !*v) return {};
  std::u8string s = std::filesystem::path(v).u8string();
  return std::string(s.begin(), s.end());
}
#else
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
#endif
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
#ifdef _WIN32
  if (ec) return env("TEMP");
  std::u8string s = p.u8string();
  while (s.size() > 3 && (s.back() == u8'\\' || s.back() == u8'/')) s.pop_back();
  return std::string(s.begin(), s.end());
#else
  return ec ? std::string("/tmp") : p.string();
#endif
}

core::Status openInFileManager(const std::string& path) {
#ifdef _WIN32
  std::u8string u8(path.begin(), path.end());
  std::wstring wpath = std::filesystem::path(u8).wstring();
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
