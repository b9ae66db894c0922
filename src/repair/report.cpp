#include <re2/re2.h>

#include "core/patterns.h"
#include "core/text.h"
#include "i18n/i18n.h"
#include "repair/repair.h"

namespace repair {

std::string diagnosticsCommand() {
  // Its headings and keys in the user's language ("en" or "zh": no quoting needed).
  return "UI_LANG=" + i18n::Lang() + " bash -s <<'VEYRA_DIAG_EOF'\n" + std::string(scripts::kDiagnostics) + "\nVEYRA_DIAG_EOF";
}

std::string maskSecrets(std::string_view text) {
  const RE2& re = core::patterns::secret();
  std::string out;
  out.reserve(text.size());
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece groups[3];
  size_t pos = 0;
  while (pos < text.size() &&
         re.Match(rest, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    // Group 2 is the credential word with its separator; without it the match is
    // a web-token-like run and goes whole.
    if (!groups[2].empty()) out.append(groups[2].data(), groups[2].size());
    out.append("***");
    pos = start + groups[0].size();
    if (groups[0].empty()) {  // the pattern cannot match empty, but never loop
      if (pos < text.size()) out.push_back(text[pos]);
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string diagnosticsReport(std::string_view header, std::string_view out, std::string_view err) {
  std::string report(header);
  report += maskSecrets(core::validUtf8(out));
  if (!err.empty()) {
    report += i18n::T("\n======== 设备端报错 ========\n", "\n======== Device-side errors ========\n");
    report += maskSecrets(core::validUtf8(err));
  }
  return report;
}

}  // namespace repair
