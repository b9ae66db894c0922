// The diagnostics masking: the tablet's output before it is saved or shown.
#include "fuzz.h"
#include "repair/repair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzText(data, size);
  std::string once = repair::maskSecrets(in);
  // Masking what is already masked changes nothing more.
  FUZZ_CHECK(repair::maskSecrets(once) == once);
  return 0;
}
