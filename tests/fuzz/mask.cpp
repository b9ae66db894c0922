// The diagnostics masking: the tablet's output before it is saved or shown.
#include <re2/re2.h>

#include "core/patterns.h"
#include "fuzz.h"
#include "repair/repair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzText(data, size);
  // Whatever still reads as a credential in the result must be a masked one: its
  // value begins with the mask (masking again may take a following comma, which is
  // fine; a visible piece of a value is not).
  auto allMasked = [](const std::string& once) {
    const RE2& re = core::patterns::secret();
    re2::StringPiece rest(once), g[4];
    size_t pos = 0;
    while (pos < once.size() && re.Match(rest, pos, once.size(), RE2::UNANCHORED, g, 4)) {
      FUZZ_CHECK(!g[2].empty() && std::string_view(g[3].data(), g[3].size()).starts_with("***"));
      pos = static_cast<size_t>(g[0].data() - once.data()) + std::max<size_t>(g[0].size(), 1);
    }
  };
  allMasked(repair::maskSecrets(in));
  // The diagnostics report saved for the user: text, and masked after the repair
  // (a replaced byte must not split a credential word from its value unseen).
  std::string report = repair::diagnosticsReport("header\n", in, "");
  FUZZ_CHECK(isUtf8(report));
  allMasked(report);
  size_t half = size / 2;
  FUZZ_CHECK(isUtf8(repair::diagnosticsReport("header\n", in.substr(0, half), in.substr(half))));
  return 0;
}
