#include "core/patterns.h"

namespace core::patterns {

const RE2& releaseTag() {
  static const RE2 re(R"(^v\d+(\.\d+)*(-[0-9A-Za-z.]+)?$)");
  return re;
}

const RE2& urlInText() {
  static const RE2 re(R"(https?://[^\s"]+)");
  return re;
}

// The closing quote a JSON key puts between the word and its colon belongs to
// the key part, or "password": "x" would pass unmasked.
const RE2& secret() {
  static const RE2 re(
      R"re((?i)(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9._-]+|((?:token|password|passwd|secret|authorization)"?\s*[=:]\s*)((?:bearer\s+)?"(?:[^"\\]|\\.)*"[^\s,;}\]]*|(?:bearer\s+)?\S+)))re");
  return re;
}

}  // namespace core::patterns
