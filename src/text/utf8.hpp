#pragma once
// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing past
// U+10FFFF. Checking a text, and making text of bytes that may not be (a tool's standard error,
// a path), where each broken sequence becomes one U+FFFD: the longest start of a well-formed
// sequence counts as one, a byte that can start none as one of its own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace corvane::text {

namespace utf8_detail {

struct Sequence {
  std::size_t length;  // of the sequence, or of the broken start that one U+FFFD replaces (>= 1)
  bool valid;
};

// The sequence at `i` (< n), whose first byte is not ASCII.
inline Sequence sequence_at(const unsigned char* p, std::size_t n, std::size_t i) {
  const unsigned char c = p[i];
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t j = 1; j < len; ++j) {
    if (i + j >= n) return {j, false};
    const unsigned char b = p[i + j];
    if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) return {j, false};
  }
  return {len, true};
}

inline bool is_valid(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // ASCII, most of every page and list, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence s = sequence_at(p, n, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

}  // namespace utf8_detail

inline bool is_valid_utf8(std::string_view s) {
  return utf8_detail::is_valid(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return utf8_detail::is_valid(bytes.data(), bytes.size());
}

// The character that starts at `i` of `s`: on a well-formed sequence sets `cp`, moves `i` past
// it and returns true; on a broken one returns false and leaves `i` where it was.
inline bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[i] < 0x80) {
    cp = p[i++];
    return true;
  }
  const utf8_detail::Sequence seq = utf8_detail::sequence_at(p, s.size(), i);
  if (!seq.valid) return false;
  static constexpr unsigned char kLead[] = {0, 0, 0x1F, 0x0F, 0x07};
  cp = p[i] & kLead[seq.length];
  for (std::size_t k = 1; k < seq.length; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
  i += seq.length;
  return true;
}

// `bytes` as text: well-formed sequences kept, every broken one replaced by one U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out += bytes[i++];
      continue;
    }
    const utf8_detail::Sequence s = utf8_detail::sequence_at(p, n, i);
    if (s.valid)
      out.append(bytes.substr(i, s.length));
    else
      out += kReplacement;
    i += s.length;
  }
  return out;
}

}  // namespace corvane::text
