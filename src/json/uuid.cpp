/*
 * Parses UUID text in four accepted layouts, draws random version 4 UUIDs from getrandom, and
 * prints the lowercase hyphenated form. Uuid::parse picks the layout by length alone and strips
 * the braces or the prefix. It then hands 32 or 36 characters to one digit reader, which builds
 * the 16 bytes two hex digits at a time.
 */
#include "json/uuid.hpp"
#include "json/read_error.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace corvane::json {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits, optionally with hyphens exactly at the 8-4-4-4-12 places.
Result<Uuid> parse_digits(std::string_view s, bool hyphenated) {
  Uuid::Bytes b{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Hyphens sit at indexes 8, 13, 18 and 23 of the 36-character form. Every group has an even
    // digit count, so a pair never straddles a hyphen. The lengths that parse accepts keep out at
    // 16 or below.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') {
        return std::unexpected(read_error("invalid group separator at position " + std::to_string(i + 1)));
      }
      continue;
    }
    int hi = hex_value(s[i]);
    if (hi < 0 || i + 1 >= s.size()) {
      // Reported positions are 1-based: a bad first character gives position 1.
      return std::unexpected(read_error("invalid character at position " + std::to_string(i + 1)));
    }
    int lo = hex_value(s[i + 1]);
    if (lo < 0) return std::unexpected(read_error("invalid character at position " + std::to_string(i + 2)));
    b[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
    ++i;
  }
  return Uuid(b);
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_digits(text.substr(1, 36), true);
  // 45 is the 9-character prefix plus 36. The prefix match is case-sensitive.
  if (text.size() == 45 && text.starts_with(urn)) return parse_digits(text.substr(urn.size()), true);
  return std::unexpected(read_error("invalid length: expected 32 hexadecimal digits, the hyphenated form, "
                                    "the braced form or the urn:uuid: form, found " +
                                    std::to_string(text.size()) + " characters"));
}

Uuid Uuid::new_v4() {
  Bytes b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop runs
    // until all 16 bytes are set.
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness at all: nothing sane to hand out
    }
    got += static_cast<std::size_t>(n);
  }
  // Forces the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, whatever
  // the random bytes were.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(digits[bytes_[i] >> 4]);
    s.push_back(digits[bytes_[i] & 0xf]);
  }
  return s;
}

}  // namespace corvane::json
