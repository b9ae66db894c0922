// The audit log's line escaping: any message stays one line of text.
#include "app/app.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzText(data, size);
  std::string line = app::auditLine(in);
  FUZZ_CHECK(isUtf8(line));
  for (std::string_view brk : {"\n", "\r", "\v", "\f", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
    FUZZ_CHECK(line.find(brk) == std::string::npos);
  return 0;
}
