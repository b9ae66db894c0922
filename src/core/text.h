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

}  // namespace core
