#pragma once
// Base64 (RFC 4648) in the two forms this program speaks: the standard alphabet with padding
// (WireGuard keys, content-security hashes) and the URL alphabet without (the PKCE challenge).
// Keys pass through here, so no table is indexed and no branch is taken by a byte's value: each
// character is computed with masks, as constant-time codecs do.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::text {

namespace base64_detail {

// 0xFF when the relation holds, else 0; both values below 256.
constexpr unsigned eq(unsigned x, unsigned y) { return (((0U - (x ^ y)) >> 8) & 0xFF) ^ 0xFF; }
constexpr unsigned gt(unsigned x, unsigned y) { return ((y - x) >> 8) & 0xFF; }
constexpr unsigned ge(unsigned x, unsigned y) { return gt(y, x) ^ 0xFF; }
constexpr unsigned lt(unsigned x, unsigned y) { return gt(y, x); }
constexpr unsigned le(unsigned x, unsigned y) { return ge(y, x); }

constexpr char to_char(unsigned x, bool url) {
  const unsigned c62 = url ? '-' : '+', c63 = url ? '_' : '/';
  return static_cast<char>((lt(x, 26) & (x + 'A')) | (ge(x, 26) & lt(x, 52) & (x + ('a' - 26))) |
                           (ge(x, 52) & lt(x, 62) & (x + ('0' - 52))) | (eq(x, 62) & c62) | (eq(x, 63) & c63));
}

// The six bits of a standard-alphabet character; 0xFF for any other byte.
constexpr unsigned from_char(unsigned char ch) {
  const unsigned c = ch;
  const unsigned x = (ge(c, 'A') & le(c, 'Z') & (c - 'A')) | (ge(c, 'a') & le(c, 'z') & (c - ('a' - 26))) |
                     (ge(c, '0') & le(c, '9') & (c - ('0' - 52))) | (eq(c, '+') & 62) | (eq(c, '/') & 63);
  return x | (eq(x, 0) & (eq(c, 'A') ^ 0xFF));
}

inline std::string encode(std::span<const std::uint8_t> in, bool url, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  unsigned acc = 0, bits = 0;
  for (const std::uint8_t b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += to_char((acc >> bits) & 63, url);
    }
  }
  if (bits > 0) out += to_char((acc << (6 - bits)) & 63, url);
  if (pad)
    while (out.size() % 4 != 0) out += '=';
  return out;
}

}  // namespace base64_detail

// Standard alphabet, padded with '=' to a multiple of four characters.
inline std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return base64_detail::encode(bytes, false, true);
}

// URL alphabet ('-' and '_' for '+' and '/'), no padding.
inline std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return base64_detail::encode(bytes, true, false);
}

// Strict standard Base64 into `out`: a multiple of four characters, padding only at the end and
// only as much as the length asks for, unused bits of the last character zero, nothing else (no
// white space). Returns the number of bytes written; nothing, and `out` left zeroed where it was
// written, for any other text or when `out` is too small.
inline std::optional<std::size_t> base64_decode(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::string_view data = text.substr(0, text.size() - pad);
  if (data.size() * 6 / 8 > out.size()) return std::nullopt;
  unsigned acc = 0, bits = 0, invalid = 0;
  std::size_t written = 0;
  for (const char ch : data) {
    const unsigned d = base64_detail::from_char(static_cast<unsigned char>(ch));
    invalid |= d & 0x40;  // only 0xFF, never a valid six bits, has this bit
    acc = (acc << 6) | (d & 63);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  if (invalid != 0 || (acc & ((1U << bits) - 1)) != 0) {
    for (std::size_t i = 0; i < written; ++i) out[i] = 0;
    return std::nullopt;
  }
  return written;
}

}  // namespace corvane::text
