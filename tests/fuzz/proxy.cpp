// Proxy texts (typed, from the environment) and the registry's proxy values.
#include "fuzz.h"
#include "netx/netx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzText(data, size);
  std::string norm = netx::normalizeProxy(in);
  std::string masked = netx::maskProxy(in);
  FUZZ_CHECK(isUtf8(masked));
  (void)netx::maskProxy(norm);
  (void)netx::pickServer(in);
  uint32_t enable = size ? data[0] : 0;
  (void)netx::proxyFromRegistry(enable, in);
  (void)netx::proxyFromRegistry(std::nullopt, in);
  (void)netx::proxyFromRegistry(1u, std::nullopt);
  if (auto u = netx::parseURL(in)) FUZZ_CHECK(u->scheme.size() <= size && u->host.size() <= size);
  return 0;
}
