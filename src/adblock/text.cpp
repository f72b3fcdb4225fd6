/*
 * Walks UTF-8 text one code point at a time with text::decode_utf8, which advances the index. A
 * byte it cannot decode is handled on its own, one byte further on. Case and letter tests use a
 * single C.UTF-8 locale (or the "C" locale when that one is missing), created on first use and
 * kept for the life of the process.
 */
#include "adblock/text.hpp"

#include <locale.h>
#include <wctype.h>

#include "text/utf8.hpp"

namespace corvane::adblock {
namespace {

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

// Example: U+00E9 gives 0xC3 0xA9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code points of Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    if (!text::decode_utf8(s, i, cp)) {
      out += s[i++];
      continue;
    }
    encode(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale())));
  }
  return out;
}

std::string_view unicode_trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t j = begin;
    char32_t cp;
    // An undecodable byte ends the leading scan, just as a non-space character does.
    if (!text::decode_utf8(s, j, cp) || !is_white_space(cp)) break;
    begin = j;
  }
  s.remove_prefix(begin);
  // From the end: find the last character that is not white space.
  std::size_t end = 0, i = 0;
  // end is the offset just past the last non-space character, and an undecodable byte counts as
  // non-space. Example: "ab" followed by U+3000 gives end 2.
  while (i < s.size()) {
    char32_t cp;
    std::size_t j = i;
    if (!text::decode_utf8(s, j, cp)) {
      end = i + 1;
      i = i + 1;
      continue;
    }
    if (!is_white_space(cp)) end = j;
    i = j;
  }
  return s.substr(0, end);
}

std::string sanitize_filename(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    char32_t cp;
    if (!text::decode_utf8(name, i, cp)) {
      // Each undecodable byte becomes its own '_'.
      out += '_';
      ++i;
      continue;
    }
    if (cp == '-' || iswalnum_l(static_cast<wint_t>(cp), utf8_locale())) encode(out, cp);
    else out += '_';
  }
  // Example: "My List.txt" becomes "my_list_txt".
  return unicode_lower(out);
}

}  // namespace corvane::adblock
