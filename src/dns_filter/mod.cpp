/*
 * Turns domain lists into sets, looks names up by suffix, and decides per packet whether a DNS
 * query gets a synthetic blocked answer. List text or single names pass through normalize_domain
 * into a DomainSet. DnsFilter holds three SharedDomainSets, which replace swaps while lookups keep
 * short-lived views. process_packet parses the query, applies the exempt, allowed, then blocked
 * order, and wraps the answer back into a packet for the device. The flag and counters are relaxed
 * atomics that are read without locks.
 */
#include "dns_filter/mod.hpp"

#include "log/log.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <thread>

namespace corvane::dns_filter {

namespace {

constexpr std::string_view kTarget = "dns_filter";
constexpr std::size_t MAX_LABEL = 63;
// This length is checked after the one trailing dot is dropped, and it counts bytes, not
// characters.
constexpr std::size_t MAX_NAME = 253;

// Only A–Z change, and bytes of 0x80 and above pass unchanged, so UTF-8 names keep their bytes.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

Result<std::string> normalize_domain(std::string_view entry) {
  const auto refused = [](std::string why) {
    return std::unexpected(Error(Error::Code::invalid_input, std::move(why)));
  };
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return refused("empty name");
  if (entry.size() > MAX_NAME) return refused(fmt::format("name longer than {} bytes", MAX_NAME));
  if (!text::is_valid_utf8(entry)) return refused("not UTF-8");
  std::string out;
  out.reserve(entry.size());
  std::size_t label = 0;
  for (const char c : entry) {
    const auto u = static_cast<unsigned char>(c);
    // This covers space, tab and NUL, so an entry with an inner space, such as "a b.com", is
    // refused.
    if (u <= 0x20 || u == 0x7f) return refused("blank or control character in the name");
    if (c == '.') {
      // A leading dot or two dots in a row, as in ".a" or "a..b", reach this with an empty label.
      if (label == 0) return refused("empty label");
      label = 0;
    } else if (++label > MAX_LABEL) {
      return refused(fmt::format("label longer than {} bytes", MAX_LABEL));
    }
    out.push_back(ascii_lower(c));
  }
  if (label == 0) return refused("empty label");  // "a.." left "a."
  return out;
}

Result<DomainSet> parse_domain_list(std::string_view text) {
  DomainSet set;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // With no newline left, the rest of the text is the last line and is still processed.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    // A UTF-8 byte-order mark is stripped, but only at the start of the first line.
    if (line_no == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    // Trimming '\r' lets files with CRLF line endings parse.
    line = text::trim(line, " \t\r");
    if (line.empty()) continue;
    auto name = normalize_domain(line);
    if (!name)
      return std::unexpected(
          std::move(name.error()).wrap(fmt::format("line {}", line_no), Error::Code::invalid_input));
    // Duplicate entries collapse into one name.
    set.names_.insert(std::move(*name));
  }
  return set;
}

Result<DomainSet> domain_set_of(std::span<const std::string_view> names) {
  DomainSet set;
  for (const auto entry : names) {
    auto name = normalize_domain(entry);
    if (!name)
      return std::unexpected(
          std::move(name.error()).wrap(fmt::format("\"{}\"", entry), Error::Code::invalid_input));
    set.names_.insert(std::move(*name));
  }
  return set;
}

bool domain_or_parent_in_set(std::string_view name, const DomainSet& set) {
  if (set.empty()) return false;
  for (;;) {
    if (set.contains(name)) return true;
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    // Each step drops the first label, and a name with no dot is looked up only once.
    name.remove_prefix(dot + 1);
  }
}

DnsFilter::DnsFilter(DomainSet blocked, DomainSet allowed, DomainSet exempt)
    : blocked_domains(std::make_shared<SharedDomainSet>(std::move(blocked))),
      allowed_domains(std::make_shared<SharedDomainSet>(std::move(allowed))),
      exempt_domains(std::make_shared<SharedDomainSet>(std::move(exempt))) {}

void SharedDomainSet::replace(DomainSet next) {
  // The new set is built before taking the lock, so the allocation never holds up other writers.
  const auto* fresh = new DomainSet(std::move(next));
  std::lock_guard lock(writers_);
  const DomainSet* old = current_.exchange(fresh, std::memory_order_seq_cst);
  // A reader that counted itself after the exchange took the new set; one counted before may
  // hold the old one. Lookups take microseconds, so this wait is short.
  while (readers_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  // Readers counted after the exchange got the new pointer, so once the count reads zero no view
  // still holds old.
  delete old;
}

bool DnsFilter::blocked_lowercase(std::string_view domain) const {
  // Exempt and allowed sets are checked first: with example.com allowed and ads.example.com
  // blocked, ads.example.com passes.
  if (domain_or_parent_in_set(domain, *exempt_domains->read())) return false;
  if (domain_or_parent_in_set(domain, *allowed_domains->read())) return false;
  return domain_or_parent_in_set(domain, *blocked_domains->read());
}

bool DnsFilter::should_block(std::string_view domain) const {
  if (!enabled->load(std::memory_order_relaxed)) return false;
  std::string lower(domain);
  for (auto& c : lower) c = ascii_lower(c);
  return blocked_lowercase(lower);
}

std::optional<std::vector<std::uint8_t>> DnsFilter::process_packet(
    std::span<const std::uint8_t> packet) const {
  if (!enabled->load(std::memory_order_relaxed)) return std::nullopt;
  const auto payload = dns_payload_of(packet);
  if (!payload) return std::nullopt;
  const auto query = parse_dns_query(*payload);
  if (!query) return std::nullopt;
  // The fixed answer is an IN-class QUERY response: a NOTIFY, an UPDATE or a CHAOS query for a
  // blocked name must not be told it resolved.
  if (query->opcode != OPCODE_QUERY || query->qclass != QCLASS_IN) return std::nullopt;
  // A query is counted once its opcode and class qualify, whether it is blocked or not.
  query_count->fetch_add(1, std::memory_order_relaxed);
  if (!blocked_lowercase(query->domain)) return std::nullopt;

  const auto answer = synthesize_blocked_response(*query);
  auto wrapped = wrap_dns_response_in_ip(packet, answer);
  // If wrapping fails, the query passes through and blocked_count stays unchanged.
  if (!wrapped) return std::nullopt;
  blocked_count->fetch_add(1, std::memory_order_relaxed);
  CLOG_DEBUG(kTarget, "DNS query blocked", {"domain", query->domain});
  return wrapped;
}

}  // namespace corvane::dns_filter
