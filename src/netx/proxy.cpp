#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "core/text.h"
#include "netx/netx.h"

namespace netx {
namespace {

std::string trim(std::string_view s) { return std::string(core::trimSpace(s)); }

#ifdef _WIN32
constexpr const char* kInternetSettings = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

// Standard output of `reg query <key> /v <value>`, or nullopt when it fails.
std::optional<std::string> regQuery(const char* value) {
  std::string cmd = std::string("reg query \"") + kInternetSettings + "\" /v " + value + " 2>nul";
  FILE* p = _popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 512> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  if (_pclose(p) != 0) return std::nullopt;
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

std::string pickServer(std::string_view setting) {
  if (setting.find('=') == std::string_view::npos) return std::string(setting);
  std::map<std::string, std::string> byScheme;
  size_t start = 0;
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

std::string proxyFromRegistry(std::optional<std::string_view> enableOut, std::optional<std::string_view> serverOut) {
  static const RE2 enabled(R"(ProxyEnable\s+REG_DWORD\s+0x1)");
  static const RE2 server(R"(ProxyServer\s+REG_SZ\s+(\S+))");
  if (!enableOut || !RE2::PartialMatch(*enableOut, enabled)) return {};
  std::string setting;
  if (!serverOut || !RE2::PartialMatch(*serverOut, server, &setting)) return {};
  std::string addr = pickServer(setting);
  return addr.empty() ? std::string() : normalizeProxy(addr);
}

std::string DetectProxy() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && !trim(v).empty()) return normalizeProxy(v);
  }
#ifdef _WIN32
  auto enable = regQuery("ProxyEnable");
  if (!enable) return {};
  auto server = regQuery("ProxyServer");
  return proxyFromRegistry(enable, server ? std::optional<std::string_view>(*server) : std::nullopt);
#else
  // Only Windows keeps its proxy in the registry; elsewhere that step finds nothing.
  return {};
#endif
}

}  // namespace netx
