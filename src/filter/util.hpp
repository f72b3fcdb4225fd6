#pragma once
// Small helpers shared by the engine's parts (not part of the public interface).
#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/trim.hpp"

namespace corvane::filter::detail {

inline constexpr std::uint64_t kFnvOffset = 1469598103934665603ull;
inline constexpr std::uint64_t kFnvPrime = 1099511628211ull;

inline std::uint64_t hash_continue(std::uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}
inline std::uint64_t hash_str(std::string_view s) { return hash_continue(kFnvOffset, s); }

// Characters that make up a token of a URL or a pattern.
inline constexpr bool token_char_of(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '%' || (c >= 'A' && c <= 'Z');
}
inline constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = token_char_of(static_cast<unsigned char>(c));
  return t;
}();
inline bool is_token_char(unsigned char c) { return kTokenChars[c]; }

// Key of a token in the token index, for the tokens of rules and of URLs alike. Taken 8 bytes
// at a time: a long URL has a hundred tokens or more, and a byte-wise hash was the largest part
// of checking one.
inline std::uint64_t token_hash(std::string_view s) {
  constexpr std::uint64_t kMul = 0xff51afd7ed558ccdull;
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  if (i < s.size()) {
    // Byte by byte: a copy of a variable length is a library call and a stalled reload.
    std::uint64_t w = 0;
    for (std::size_t k = 0; i + k < s.size(); ++k)
      w |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i + k])) << (8 * k);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

// The '^' separator: anything but a letter, digit or one of _ - . %
inline bool is_separator(unsigned char c) {
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '%');
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string_view trim(std::string_view s) { return text::trim(s, " \t\r\n"); }

// Positions of a URL's parts, as offsets into the URL text.
struct UrlParts {
  std::size_t host_begin = 0;
  std::size_t host_end = 0;  // host without port, brackets of an IPv6 literal excluded
};

// Splits an absolute URL ("scheme://[userinfo@]host[:port]..."). Nothing for a text that has no
// scheme or an empty host.
std::optional<UrlParts> parse_url(std::string_view url);

// Lower-case ASCII form of a host name: Unicode labels become punycode (IDNA 2008 / TR46), a
// trailing dot is dropped. Nothing when the name cannot be converted.
std::optional<std::string> normalize_hostname(std::string_view host);

// The registrable domain (eTLD+1) of a lower-case host; the host itself for an IP address or a
// host that is a public suffix.
std::string_view registrable_domain(std::string_view host);
// Length of the public suffix at the end of `host` (0 when none is known).
std::size_t public_suffix_length(std::string_view host);

bool is_ip_literal(std::string_view host);

// True when `text` is a whole IPv4 or IPv6 address (an IPv6 zone such as "%lo0" allowed), as
// the first word of a hosts-file line is.
bool is_ip_address(std::string_view text);

}  // namespace corvane::filter::detail
