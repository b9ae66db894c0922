// Proxy texts (typed, from the environment) and the registry's proxy values.
#include "fuzz.h"
#include "netx/netx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzText(data, size);
  std::string norm = netx::normalizeProxy(in);
  // The page and the log repair the bytes; what masking owes is the user-info:
  // nothing between the scheme and the last '@' survives it.
  std::string masked = netx::maskProxy(norm);
  if (size_t at = norm.rfind('@'); at != std::string::npos) {
    size_t start = norm.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    if (at >= start) FUZZ_CHECK(masked.substr(start).starts_with("***@") && masked.ends_with(norm.substr(at)));
  }
  (void)netx::maskProxy(in);
  (void)netx::pickServer(in);
  uint32_t enable = size ? data[0] : 0;
  (void)netx::proxyFromRegistry(enable, in);
  (void)netx::proxyFromRegistry(std::nullopt, in);
  (void)netx::proxyFromRegistry(1u, std::nullopt);
  // libcurl normalises hosts ("127" becomes 127.0.0.0): only that it returns counts.
  (void)netx::parseURL(in);
  return 0;
}
