#pragma once
// Small text helpers shared by the modules.
#include <string>
#include <string_view>

namespace core {

// s without blanks, tabs, carriage returns, line feeds, vertical tabs and form feeds
// at either end.
inline std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// ASCII lower case; other bytes (UTF-8 included) stay as they are.
inline std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// s as valid UTF-8: every byte that does not start a well-formed sequence
// (overlong forms, surrogates and values above U+10FFFF included) becomes U+FFFD.
// Bytes from the tablet or a file pass through this before they count as text.
inline std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len >= 3) {
      auto b1 = static_cast<unsigned char>(s[i + 1]);
      if (b == 0xE0 && b1 < 0xA0) ok = false;  // overlong
      if (b == 0xED && b1 >= 0xA0) ok = false;  // surrogate
      if (b == 0xF0 && b1 < 0x90) ok = false;  // overlong
      if (b == 0xF4 && b1 >= 0x90) ok = false;  // above U+10FFFF
    }
    if (!ok) {
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace core
