// The bundle opener: zip bytes and the manifest inside, from a download or a file.
#include <unistd.h>

#include <fstream>

#include "bundle/bundle.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = [] {
    char tmpl[] = "/tmp/veyra-fuzz-bundle-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto b = bundle::Bundle::Open(file, size % 2 == 0);
  if (!b) return 0;
  for (const auto& name : (*b)->Names()) {
    FUZZ_CHECK(bundle::safeMemberName(name));
    if ((*b)->Size(name) < (1 << 16)) (void)(*b)->ReadAll(name);
  }
  (void)(*b)->info();
  (void)(*b)->Close();
  return 0;
}
