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

const RE2& secret() {
  static const RE2 re(
      R"((?i)(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9._-]+|((?:token|password|passwd|secret|authorization)\s*[=:]\s*)((?:bearer\s+)?"[^"]*"|(?:bearer\s+)?\S+)))");
  return re;
}

}  // namespace core::patterns
