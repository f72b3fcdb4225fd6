#include "filter/util.hpp"

#include <idn2.h>
#include <libpsl.h>

#include <arpa/inet.h>

#include <string>

namespace corvane::filter::detail {

std::optional<UrlParts> parse_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  if (url.size() < colon + 3 || url[colon + 1] != '/' || url[colon + 2] != '/') return std::nullopt;
  std::size_t begin = colon + 3;
  // The authority ends at the first '/', '?' or '#'; userinfo, when there is any, at its last
  // '@'. One pass: find_first_of calls memchr once per character, which for the two URLs of
  // every check cost more than all of the rest of reading them.
  std::size_t end = begin;
  std::size_t at = std::string_view::npos;
  for (; end < url.size(); ++end) {
    const char c = url[end];
    if (c == '/' || c == '?' || c == '#') break;
    if (c == '@') at = end;
  }
  if (at != std::string_view::npos) begin = at + 1;
  UrlParts parts;
  if (begin < end && url[begin] == '[') {
    const std::size_t close = url.find(']', begin);
    if (close == std::string_view::npos || close > end) return std::nullopt;
    parts.host_begin = begin + 1;
    parts.host_end = close;
  } else {
    std::size_t host_end = begin;
    while (host_end < end && url[host_end] != ':') ++host_end;
    parts.host_begin = begin;
    parts.host_end = host_end;
  }
  if (parts.host_end <= parts.host_begin) return std::nullopt;
  return parts;
}

std::optional<std::string> normalize_hostname(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (ascii) return to_lower(host);
  std::string in(host);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return std::nullopt;
  }
  std::string result = to_lower(out);
  idn2_free(out);
  return result;
}

namespace {

const psl_ctx_t* psl() {
  // The system's current list when present; the library's built-in copy otherwise.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

const char* c_str_of(std::string_view s) {
  thread_local std::string buf;
  buf.assign(s);
  return buf.c_str();
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  if (host.empty()) return false;
  if (host.find(':') != std::string_view::npos) return true;  // IPv6 (brackets already removed)
  const unsigned char last = static_cast<unsigned char>(host.back());
  if (last < '0' || last > '9') return false;
  unsigned char buf[sizeof(in_addr)];
  return inet_pton(AF_INET, c_str_of(host), buf) == 1;
}

bool is_ip_address(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN + 16) return false;
  unsigned char buf[sizeof(in6_addr)];
  if (text.find(':') == std::string_view::npos) return inet_pton(AF_INET, c_str_of(text), buf) == 1;
  if (const std::size_t zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  return inet_pton(AF_INET6, c_str_of(text), buf) == 1;
}

namespace {

std::size_t suffix_length_uncached(std::string_view host) {
  if (host.empty() || is_ip_literal(host) || psl() == nullptr) return 0;
  const char* base = c_str_of(host);
  const char* suffix = psl_unregistrable_domain(psl(), base);
  if (suffix == nullptr) return 0;
  return host.size() - static_cast<std::size_t>(suffix - base);
}

// Suffix lookups repeat for the same few hosts (a page and the hosts it loads from), so each
// thread keeps the answers for recent hosts. Direct-mapped by hash; a slot is only trusted when
// its host compares equal.
struct SuffixCache {
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::size_t kMaxHost = 96;
  struct Slot {
    std::uint8_t len = 0;
    std::uint8_t suffix = 0;
    char host[kMaxHost];
  };
  Slot slots[kSlots];
};

}  // namespace

std::size_t public_suffix_length(std::string_view host) {
  if (host.empty() || host.size() >= SuffixCache::kMaxHost) return suffix_length_uncached(host);
  thread_local SuffixCache cache;
  // The slot by a hash that reads eight bytes at a time: a byte-wise one cost as much as the
  // rest of the lookup, and this runs for both hosts of most checks.
  SuffixCache::Slot& slot = cache.slots[token_hash(host) & (SuffixCache::kSlots - 1)];
  if (slot.len == host.size() && std::string_view(slot.host, slot.len) == host) return slot.suffix;
  const std::size_t n = suffix_length_uncached(host);
  slot.len = static_cast<std::uint8_t>(host.size());
  slot.suffix = static_cast<std::uint8_t>(n);
  host.copy(slot.host, host.size());
  return n;
}

std::string_view registrable_domain(std::string_view host) {
  const std::size_t suffix = public_suffix_length(host);
  // No known suffix, or the host is itself a public suffix: the host stands for itself.
  if (suffix == 0 || suffix + 1 >= host.size()) return host;
  const std::size_t label_end = host.size() - suffix - 1;  // the '.' before the suffix
  const std::size_t dot = host.rfind('.', label_end - 1);
  return dot == std::string_view::npos ? host : host.substr(dot + 1);
}

}  // namespace corvane::filter::detail
