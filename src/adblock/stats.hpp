#pragma once
// Block statistics: counters of the requests the proxy reported and a ring of the 100 most
// recent entries. Every operation holds a mutex only for a few assignments; the proxy reports
// from a task of its own, so a request never waits for the statistics.
#include <cstddef>
#include <cstdint>
#include <boost/circular_buffer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"

namespace corvane::adblock {

inline constexpr std::size_t RECENT_ENTRIES = 100;
inline constexpr std::size_t MAX_URL_BYTES = 200;
inline constexpr std::uint64_t BYTES_SAVED_PER_BLOCK = 10000;

struct BlockedEntry {
  std::string url;
  std::string source_url;
  std::string request_type;
  std::optional<std::string> filter_rule;  // null for an allowed request
  std::string timestamp;                   // RFC 3339, UTC, "+00:00"
};

struct AdblockStatsSnapshot {
  std::uint64_t requests_total = 0;
  std::uint64_t requests_blocked = 0;
  std::uint64_t bytes_saved = 0;
  double block_rate_percent = 0;
  std::vector<BlockedEntry> recent_blocked;  // oldest first
  bool debug_logging_enabled = false;
};

// At most `max_bytes` bytes of `text`; a longer text is cut at the last character boundary at or
// before `max_bytes` and gets "..." appended.
std::string truncate_url(std::string_view text, std::size_t max_bytes);

// Percentage with two decimals, halves away from zero; 0 when nothing was counted.
double block_rate_percent(std::uint64_t blocked, std::uint64_t total);

class AdblockStats {
 public:
  AdblockStats();

  void record_blocked(std::string_view url, std::string_view source_url, std::string_view request_type,
                      std::optional<std::string_view> rule);
  void record_allowed(std::string_view url, std::string_view source_url, std::string_view request_type);
  AdblockStatsSnapshot snapshot() const;
  void reset();
  void set_debug_logging(bool enabled);
  bool debug_logging() const;

 private:
  void push(BlockedEntry entry);

  mutable std::mutex mutex_;
  boost::circular_buffer<BlockedEntry> recent_{RECENT_ENTRIES};  // room reserved once
  std::uint64_t requests_total_ = 0;
  std::uint64_t requests_blocked_ = 0;
  std::uint64_t bytes_saved_ = 0;
  bool debug_logging_ = false;
};

CORVANE_JSON_RECORD(BlockedEntry, (url, source_url, request_type, filter_rule, timestamp))
CORVANE_JSON_RECORD(AdblockStatsSnapshot, (requests_total, requests_blocked, bytes_saved, block_rate_percent,
                                           recent_blocked, debug_logging_enabled))

}  // namespace corvane::adblock
