#include "standin_backend/backend_internal.hpp"

#include <boost/json.hpp>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace corvane::standin::detail {

namespace json = boost::json;

// Each random byte becomes two lowercase hex digits, so random_hex(16) returns 32 characters.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

std::string new_uuid() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Forces the version nibble to 4 and the variant bits to 10, as RFC 4122 requires for random
  // UUIDs.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string now_rfc3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  // gmtime_r yields UTC, so the offset is written as a literal +00:00. Sub-second precision is
  // dropped.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

std::string percent_decode(std::string_view s) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' that is not followed by two hex digits is copied through literally, so "%zz" stays
    // "%zz".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Form encoding writes spaces as '+', so an unescaped '+' decodes to a space. "%2B" yields a
    // literal '+'.
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  int depth = 0;
  // Empty parts are kept, so "a,,b" gives three parts and a trailing separator gives an empty last
  // part.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || (s[i] == sep && depth == 0)) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    } else if (s[i] == '(') {
      ++depth;
    } else if (s[i] == ')') {
      --depth;
    }
  }
  return out;
}

const json::value* path(const json::value& v, std::initializer_list<const char*> keys) {
  const json::value* cur = &v;
  for (const char* k : keys) {
    // Returns null as soon as a step is not an object or lacks the key, so callers never see a
    // partial path.
    if (!cur->is_object()) return nullptr;
    cur = cur->as_object().if_contains(k);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string str_or(const json::value& v, std::initializer_list<const char*> keys, std::string def) {
  auto* p = path(v, keys);
  // A present value that is not a string, such as a number, also yields the default.
  return p && p->is_string() ? std::string(p->as_string()) : def;
}

}  // namespace corvane::standin::detail
