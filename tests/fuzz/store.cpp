// The tablet's app store answer (JSON from its backend), read for the language
// pack's version that the page shows.
#include "app/app.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string version = app::langpackInStore(fuzzText(data, size));
  FUZZ_CHECK(isUtf8(version));
  return 0;
}
