// The UTF-8 repair: every byte string from outside goes through it.
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzText(data, size);
  std::string once = core::validUtf8(in);
  // Repaired text is stable under another repair, and each input byte becomes at
  // most one U+FFFD (3 bytes).
  FUZZ_CHECK(core::validUtf8(once) == once);
  FUZZ_CHECK(once.size() <= 3 * size);
  for (char c : once) FUZZ_CHECK(c != '\0' || in.find('\0') != std::string_view::npos);
  return 0;
}
