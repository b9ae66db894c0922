#pragma once
// Small text helpers shared by the modules.
#include <cstdint>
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

// A size as people read it, by the one rule the page uses too (formatMB):
// megabytes of 1,000,000 with one decimal ("135.2 MB"); below 100,000 bytes
// kilobytes of 1,000, at least 1 ("44 KB"), where "0.0 MB" would hide a file that
// is there. Rounded in whole tenths, half up, so both sides give the same text.
inline std::string sizeText(std::int64_t bytes) {
  if (bytes > 0 && bytes < 100000) return std::to_string(bytes < 1500 ? 1 : (bytes + 500) / 1000) + " KB";
  std::int64_t tenths = bytes > 0 ? (bytes + 50000) / 100000 : 0;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// ASCII lower case; other bytes (UTF-8 included) stay as they are.
inline std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// s with every byte that is not part of a well-formed UTF-8 sequence replaced by
// U+FFFD. Bytes from the tablet or a file are not text until they went through this.
inline std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
    if (b < 0x80) len = 1;
    else if (b >= 0xc2 && b <= 0xdf) len = 2;
    else if (b == 0xe0) len = 3, lo = 0xa0;
    else if (b >= 0xe1 && b <= 0xec) len = 3;
    else if (b == 0xed) len = 3, hi = 0x9f;  // no surrogates
    else if (b >= 0xee && b <= 0xef) len = 3;
    else if (b == 0xf0) len = 4, lo = 0x90;
    else if (b >= 0xf1 && b <= 0xf3) len = 4;
    else if (b == 0xf4) len = 4, hi = 0x8f;  // nothing above U+10FFFF
    size_t ok = len == 0 ? 0 : 1;
    while (ok > 0 && ok < len && i + ok < s.size()) {
      auto c = static_cast<unsigned char>(s[i + ok]);
      if (ok == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xbf)) break;
      ++ok;
    }
    if (len > 0 && ok == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // One replacement per broken sequence, as decoders commonly do.
      out += "\xEF\xBF\xBD";
      i += ok > 0 ? ok : 1;
    }
  }
  return out;
}

}  // namespace core
