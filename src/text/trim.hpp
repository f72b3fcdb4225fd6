#pragma once
// Trimming blank characters from the ends of a text. Callers differ in which characters count as
// blank (a header value keeps a vertical tab, a rule line treats only the line-ending ones as
// blank), so the set is an argument; the default is the ASCII white space of the "C" locale.
#include <string_view>

namespace corvane::text {

inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

constexpr std::string_view trim_start(std::string_view s, std::string_view blanks = kAsciiSpace) {
  const auto b = s.find_first_not_of(blanks);
  return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

constexpr std::string_view trim_end(std::string_view s, std::string_view blanks = kAsciiSpace) {
  const auto e = s.find_last_not_of(blanks);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

constexpr std::string_view trim(std::string_view s, std::string_view blanks = kAsciiSpace) {
  return trim_end(trim_start(s, blanks), blanks);
}

}  // namespace corvane::text
