/*
 * Checks an error's chain of causes for a kind, and fills %-markers in message patterns with
 * argument texts.
 */
#include "core/error.h"

namespace core {

bool Error::is(ErrorKind k) const {
  for (const Error* e = this; e; e = e->cause())
    if (e->kind_ == k) return true;
  return false;
}

namespace detail {
// E.g. "%s took %d%%" with "copy" and "5" gives "copy took 5%". Markers beyond the arguments
// vanish, while other %-letters and a trailing % stay as written.
std::string substitute(std::string_view pattern, const std::string* args, size_t n) {
  std::string out;
  out.reserve(pattern.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      char v = pattern[i + 1];
      if (v == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (v == 's' || v == 'd' || v == 'w') {
        if (next < n) out += args[next++];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}
}  // namespace detail

}  // namespace core
