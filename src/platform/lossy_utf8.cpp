/*
 * Converts arbitrary bytes to UTF-8 text in one pass. ASCII bytes are copied as they are, a lead
 * byte fixes the sequence length and the allowed range of the second byte, and a complete valid
 * sequence is copied whole. Anything else becomes one replacement character.
 */
#include "platform/lossy_utf8.hpp"

#include <cstdint>

namespace corvane::platform {

std::string lossy_utf8(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (no overlongs, no surrogates, <= U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // A maximal valid prefix of a sequence is replaced by one U+FFFD.
    std::size_t j = 1;
    bool ok = true;
    for (; j < len; ++j) {
      if (i + j >= n) {
        ok = false;
        break;
      }
      const std::uint8_t b = p[i + j];
      // Only the second byte gets the narrowed range; every later byte may be any continuation
      // byte from 0x80 to 0xBF.
      const std::uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // Skips only the bytes checked so far, so the byte that broke the sequence is read again as
      // a new start. For example, E2 28 A1 gives U+FFFD, then '(', then U+FFFD for the lone A1.
      i += j;
    }
  }
  return out;
}

}  // namespace corvane::platform
