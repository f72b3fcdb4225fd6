/*
 * Counts the requests the proxy reports and keeps the latest entries for display. The record calls
 * update the counters and the ring under one mutex. snapshot copies everything under that same
 * mutex, so its counters and entries always agree. Allowed requests enter the ring only while
 * debug logging is on, and turning logging off or calling reset empties the ring.
 */
#include "adblock/stats.hpp"

#include <chrono>
#include <cmath>

#include "json/time.hpp"

namespace corvane::adblock {

std::string truncate_url(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Step back over continuation bytes so a multi-byte character is not split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Example: max_bytes 5 and "abcdé", where é is two bytes at 4 and 5. text[5] is a continuation
  // byte, so cut becomes 4 and the result is "abcd...". The "..." is added on top of max_bytes.
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

double block_rate_percent(std::uint64_t blocked, std::uint64_t total) {
  if (total == 0) return 0;
  const double ratio = static_cast<double>(blocked) / static_cast<double>(total);
  // Scaling by 10000 before rounding keeps two decimals: 1 of 3 gives 3333.33, which rounds to
  // 3333 and becomes 33.33.
  const double value = ratio * 100.0 * 100.0;
  return std::round(value) / 100.0;
}

namespace {
std::string now_text() {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return json::format_rfc3339(json::UtcTime(now.time_since_epoch()), json::UtcOffsetStyle::PlusZero);
}
}  // namespace

AdblockStats::AdblockStats() = default;

// Drops the oldest entries until there is room, so the ring stays oldest first, as the snapshot
// expects.
void AdblockStats::push(BlockedEntry entry) {
  while (recent_.size() >= RECENT_ENTRIES) recent_.pop_front();
  recent_.push_back(std::move(entry));
}

void AdblockStats::record_blocked(std::string_view url, std::string_view source_url, std::string_view request_type,
                                  std::optional<std::string_view> rule) {
  // The strings are truncated before the lock is taken; only the timestamp is set under it.
  BlockedEntry e{truncate_url(url, MAX_URL_BYTES), truncate_url(source_url, MAX_URL_BYTES), std::string(request_type),
                 rule ? std::optional<std::string>(std::string(*rule)) : std::nullopt, {}};
  std::lock_guard lock(mutex_);
  ++requests_total_;
  ++requests_blocked_;
  bytes_saved_ += BYTES_SAVED_PER_BLOCK;
  e.timestamp = now_text();
  push(std::move(e));
}

void AdblockStats::record_allowed(std::string_view url, std::string_view source_url, std::string_view request_type) {
  std::lock_guard lock(mutex_);
  ++requests_total_;
  // Every allowed request is counted, but it is listed only while logging is on; its null filter
  // rule marks it as allowed.
  if (!debug_logging_) return;
  push(BlockedEntry{truncate_url(url, MAX_URL_BYTES), truncate_url(source_url, MAX_URL_BYTES),
                    std::string(request_type), std::nullopt, now_text()});
}

AdblockStatsSnapshot AdblockStats::snapshot() const {
  std::lock_guard lock(mutex_);
  AdblockStatsSnapshot s;
  s.requests_total = requests_total_;
  s.requests_blocked = requests_blocked_;
  s.bytes_saved = bytes_saved_;
  s.block_rate_percent = block_rate_percent(requests_blocked_, requests_total_);
  s.recent_blocked.assign(recent_.begin(), recent_.end());
  s.debug_logging_enabled = debug_logging_;
  return s;
}

void AdblockStats::reset() {
  std::lock_guard lock(mutex_);
  requests_total_ = requests_blocked_ = bytes_saved_ = 0;
  recent_.clear();
}

void AdblockStats::set_debug_logging(bool enabled) {
  std::lock_guard lock(mutex_);
  debug_logging_ = enabled;
  // Turning logging off clears blocked entries too.
  if (!enabled) recent_.clear();
}

bool AdblockStats::debug_logging() const {
  std::lock_guard lock(mutex_);
  return debug_logging_;
}

}  // namespace corvane::adblock
