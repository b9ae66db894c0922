#pragma once
// The HTTP client for one proxy text, and detection of the system's proxy.
// Requests go to https addresses only, with the server's certificate always
// verified: what is downloaded here runs as root on the tablet.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace netx {

struct ClientOptions {
  // Certificate authorities to trust instead of the system's (a PEM file); empty:
  // the system's store. Also used for an https proxy's certificate.
  std::string caFile;
  std::chrono::milliseconds tlsHandshake{20'000};   // connect and TLS handshake
  std::chrono::milliseconds responseHeaders{60'000};  // after the request was sent
  // Limit on a whole request; none unless the caller sets one.
  std::optional<std::chrono::milliseconds> total;
  std::string userAgent = "veyra-assistant";
};

struct Head {
  long status = 0;
  std::int64_t length = -1;  // the announced body length; -1 when none
};

// Called once per request with the final response's status and length, before
// any body. An error stops the transfer and is returned unchanged by get.
using HeadFn = std::function<core::Status(const Head&)>;
// Called with each body chunk; false stops the transfer early without an error,
// an error stops it and is returned unchanged.
using BodyFn = std::function<core::Result<bool>(std::string_view chunk)>;

class Client {
 public:
  // An empty (or blank) proxy means a direct connection: the environment and the
  // system settings are ignored. Otherwise the proxy text's normal form must be an
  // http, https or socks5 URL.
  static core::Result<Client> make(std::string_view proxy, ClientOptions opts = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // A plain GET with redirects followed (at most 10, https only). Ends early with
  // ctx's error when ctx ends.
  core::Result<Head> get(const core::Ctx& ctx, const std::string& url, const HeadFn& onHead, const BodyFn& onBody);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- proxy texts

// Trimmed; the first "socks5h://" becomes "socks5://"; "http://" in front when the
// text has no scheme at all.
std::string normalizeProxy(std::string_view text);
// The proxy text for errors and the log, with its user-info (user and password)
// replaced by "***".
std::string maskProxy(std::string_view text);

// The system's proxy in normal form, or "" when none is set up. Never fails.
std::string DetectProxy();

// Proxy detection's registry step, given the values ProxyEnable (a REG_DWORD) and
// ProxyServer (a REG_SZ); nullopt when a value is missing or of another type.
std::string proxyFromRegistry(std::optional<std::uint32_t> enable, std::optional<std::string_view> server);
// Picks one address from a ProxyServer setting ("host:port" or "http=..;https=..").
std::string pickServer(std::string_view setting);

// ---- URLs

struct URLParts {
  std::string scheme;
  std::string host;  // as written, IPv6 in brackets
  std::string port;  // empty when not given
  std::string path;
};
std::optional<URLParts> parseURL(std::string_view url);

}  // namespace netx
