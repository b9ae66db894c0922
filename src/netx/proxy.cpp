/*
 * Turns proxy texts into the normal form the client accepts, hides their user-info for display,
 * and finds the system's proxy. DetectProxy first tries six environment variables: the https ones,
 * then all_proxy, then the http ones, lower case before upper case. On Windows it then reads
 * ProxyEnable and ProxyServer under the current user's Internet Settings key. proxyFromRegistry
 * takes the first non-blank run of the server value, pickServer chooses one address from it, and
 * normalizeProxy adds a scheme. proxyFromRegistry takes plain values, so it runs without any
 * registry.
 */
#include <cstdlib>
#include <map>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/text.h"
#include "netx/netx.h"

namespace netx {
namespace {

// Copies the trimmed view into an owned string that callers can edit.
std::string trim(std::string_view s) { return std::string(core::trimSpace(s)); }

#ifdef _WIN32
// Read through the registry API rather than a `reg query` child: a GUI program
// would flash a console window, and _popen can hang there.
constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// nullopt when the value is missing, is not a DWORD, or cannot be read.
std::optional<std::uint32_t> regDword(const wchar_t* value) {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, value, RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return v;
}

// The first call asks only for the size in bytes, and the buffer gets one extra wide character.
// The result is cut at its first NUL because the size counts the terminator. An empty value gives
// "" rather than nullopt.
std::optional<std::string> regString(const wchar_t* value) {
  DWORD size = 0;
  // RRF_NOEXPAND: only a plain REG_SZ counts, as before.
  if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, value, RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr, nullptr,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, value, RRF_RT_REG_SZ | RRF_NOEXPAND, nullptr, w.data(),
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  w.resize(wcsnlen(w.c_str(), w.size()));
  if (w.empty()) return std::string();
  // The first call measures the UTF-8 length and the second writes into a buffer of exactly that
  // size.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}
#endif

}  // namespace

std::string normalizeProxy(std::string_view text) {
  std::string s = trim(text);
  if (auto at = s.find("socks5h://"); at != std::string::npos) s.replace(at, 10, "socks5://");
  if (s.find("://") == std::string::npos) s = "http://" + s;
  return s;
}

std::string maskProxy(std::string_view text) {
  // The whole user-info goes: a user name alone is often a token.
  std::string s = trim(text);
  size_t start = s.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t at = s.rfind('@');
  if (at == std::string::npos || at < start) return s;
  return s.substr(0, start) + "***" + s.substr(at);
}

// Pieces without '=' are skipped, and a later duplicate scheme overwrites an earlier one. For
// example, "http=a:80;HTTPS=b:443" gives "b:443", and "ftp=c:21" alone gives "".
std::string pickServer(std::string_view setting) {
  if (setting.find('=') == std::string_view::npos) return std::string(setting);
  std::map<std::string, std::string> byScheme;
  size_t start = 0;
  // The "<=" lets the last piece be read, whether it follows a final ';' or there is no ';' at
  // all.
  while (start <= setting.size()) {
    size_t end = setting.find(';', start);
    if (end == std::string_view::npos) end = setting.size();
    std::string_view piece = setting.substr(start, end - start);
    if (size_t eq = piece.find('='); eq != std::string_view::npos)
      byScheme[core::lowerAscii(std::string(piece.substr(0, eq)))] = std::string(piece.substr(eq + 1));
    start = end + 1;
  }
  if (!byScheme["https"].empty()) return byScheme["https"];
  if (!byScheme["http"].empty()) return byScheme["http"];
  if (!byScheme["socks"].empty()) return "socks5://" + byScheme["socks"];
  return {};
}

std::string proxyFromRegistry(std::optional<std::uint32_t> enable, std::optional<std::string_view> server) {
  // Any ProxyEnable value other than exactly 1 turns this step off.
  if (enable != 1u || !server) return {};
  // The setting is the first run of non-blank characters of the value.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  std::string_view v = *server;
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  size_t end = 0;
  while (end < v.size() && !blank(v[end])) ++end;
  // For example, "  a:80 b:81" keeps "a:80".
  std::string setting(v.substr(0, end));
  if (setting.empty()) return {};
  std::string addr = pickServer(setting);
  return addr.empty() ? std::string() : normalizeProxy(addr);
}

std::string DetectProxy() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && !trim(v).empty()) return normalizeProxy(v);
  }
#ifdef _WIN32
  auto enable = regDword(L"ProxyEnable");
  // Checked here so that ProxyServer is never read while the proxy is off.
  if (enable != 1u) return {};
  auto server = regString(L"ProxyServer");
  return proxyFromRegistry(enable, server ? std::optional<std::string_view>(*server) : std::nullopt);
#else
  // Only Windows keeps its proxy in the registry; elsewhere that step finds nothing.
  return {};
#endif
}

}  // namespace netx
