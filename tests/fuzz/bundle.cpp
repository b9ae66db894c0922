// The bundle opener: zip bytes and the manifest inside, from a download or a file.
#include <fstream>

#include "bundle/bundle.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = fuzzTempFile("veyra-fuzz-bundle");
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto b = bundle::Bundle::Open(file, size % 2 == 0);
  if (!b) {
    // The message reaches the page and the audit log as text.
    FUZZ_CHECK(isUtf8(b.error().text()));
    return 0;
  }
  for (const auto& name : (*b)->Names()) {
    FUZZ_CHECK(bundle::safeMemberName(name));
    if ((*b)->Size(name) < (1 << 16)) (void)(*b)->ReadAll(name);
  }
  (void)(*b)->info();
  (void)(*b)->Close();
  return 0;
}
