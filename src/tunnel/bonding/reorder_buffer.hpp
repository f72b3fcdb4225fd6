// Puts the data datagrams of one direction of a bonded session back into sequence order. The
// links of a bond have different delays (and in the Redundant mode every datagram arrives once
// per link), so the receiver drops copies and stragglers, holds datagrams that arrive ahead of a
// gap, and gives up on a gap after a bounded time or a bounded number of held datagrams.
//
// Pure logic: no I/O, no lock, no clock of its own. Every call that needs the time is given the
// caller's monotonic `now`; tests pass invented instants. The owner serialises the calls (the
// bonding layer keeps the buffer behind a mutex; the test aggregator keeps one per session).
//
// How a receiver drives it:
//   - each data datagram: `insert(header.sequence, payload, now, released)`; hand the payloads
//     appended to `released` on, in that order;
//   - while `has_pending()`: call `flush_expired(now, released)` at least every few
//     milliseconds (or at `next_expiry()`), and hand on what it appends;
//   - the link monitor may change the wait with `set_timeout_ms`; it applies to held datagrams
//     from the next `flush_expired` on.
//
// Sequence numbers are 32-bit and wrap. Order and lateness use serial-number arithmetic: `a`
// comes before `b` when the 32-bit difference a - b, read as signed, is negative, so a stream
// that crosses 4294967295 -> 0 stays in order. Rules, in the order they apply:
//   - The first datagram of a fresh buffer that comes before `next_expected()` (0) starts the
//     stream at its own number: nothing has been delivered, so nothing can be late yet. A first
//     datagram after 0 waits for the numbers before it, like any other.
//   - A datagram before `next_expected()` is dropped: counted in `duplicate` when its number is
//     among the last SEEN_CAPACITY accepted (a copy of one delivered), else in `late`. Duplicates
//     never count towards a restart (a lagging Redundant link brings runs of them). When at
//     least RESYNC_LATE_DROPS late drops have happened since the last delivery and nothing has
//     been delivered for RESYNC_QUIET, the sender has evidently restarted its numbering: everything
//     held is released in order, the remembered numbers are forgotten, and the stream restarts
//     at the late datagram's number, which is delivered at once (counted in `resyncs`).
//   - A number accepted before (among the last SEEN_CAPACITY) is a duplicate and dropped.
//   - The datagram at `next_expected()` is released at once with every held datagram that
//     follows it without a gap.
//   - A datagram ahead of a gap is held. When MAX_PENDING datagrams are held, all of them are
//     released in order and every gap among them is given up.
//   - `flush_expired` releases the lowest held datagram once it has waited at least the timeout
//     (exactly the timeout counts), with the run that follows it, and repeats with the next
//     lowest; only the lowest is looked at, so a younger gap after it still holds its datagrams.
// A number given up on (skipped by a release) is counted in `gaps`; a datagram with that number
// arriving afterwards is late.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

namespace corvane::tunnel::bonding {

using Instant = std::chrono::steady_clock::time_point;
using Payload = std::vector<std::uint8_t>;

// True when `a` comes before `b` in 32-bit serial-number order (RFC 1982). A pair exactly 2^31
// apart counts as `a` before `b`.
constexpr bool serial_before(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}

struct ReorderStats {
  std::uint64_t late = 0;       // dropped: before next_expected, never seen
  std::uint64_t duplicate = 0;  // dropped: number already accepted (also behind next_expected)
  std::uint64_t gaps = 0;       // sequence numbers given up on
  std::uint64_t resyncs = 0;    // restarts at a sender's new numbering
  std::uint64_t held = 0;       // datagrams released after waiting in the buffer
  std::uint64_t hold_time_total_us = 0;  // summed over `held`
  std::uint64_t hold_time_max_us = 0;
};

class ReorderBuffer {
 public:
  static constexpr std::size_t MAX_PENDING = 512;
  static constexpr std::size_t SEEN_CAPACITY = 4096;
  static constexpr std::uint64_t RESYNC_LATE_DROPS = 8;
  static constexpr std::chrono::milliseconds RESYNC_QUIET{500};

  explicit ReorderBuffer(std::uint64_t timeout_ms);

  // Takes one datagram; appends the payloads it makes deliverable to `released`, in order.
  void insert(std::uint32_t sequence, Payload payload, Instant now, std::vector<Payload>& released);
  // Appends the payloads whose gap has waited out the timeout to `released`, in order.
  void flush_expired(Instant now, std::vector<Payload>& released);

  // The same, returning the released payloads.
  std::vector<Payload> insert(std::uint32_t sequence, Payload payload, Instant now);
  std::vector<Payload> flush_expired(Instant now);

  std::uint64_t timeout_ms() const { return timeout_ms_; }
  void set_timeout_ms(std::uint64_t timeout_ms) { timeout_ms_ = timeout_ms; }

  std::uint32_t next_expected() const { return next_expected_; }
  bool has_pending() const { return !pending_.empty(); }
  std::size_t pending_count() const { return pending_.size(); }
  // When the lowest held datagram's wait runs out; none when nothing is held.
  std::optional<Instant> next_expiry() const;
  const ReorderStats& stats() const { return stats_; }

 private:
  struct SerialLess {
    // Every held number lies within 2^31 after next_expected, so this order is consistent.
    bool operator()(std::uint32_t a, std::uint32_t b) const { return serial_before(a, b); }
  };
  struct Held {
    Payload payload;
    Instant arrived;
  };
  using PendingMap = std::map<std::uint32_t, Held, SerialLess>;

  void remember(std::uint32_t sequence);
  void release(PendingMap::iterator it, Instant now, std::vector<Payload>& released);
  // Releases the held run starting at next_expected.
  void release_run(Instant now, std::vector<Payload>& released);
  void release_all(Instant now, std::vector<Payload>& released);
  void delivered(Instant now);
  bool expired(const Held& held, Instant now) const;

  PendingMap pending_;
  std::deque<std::uint32_t> seen_order_;
  std::unordered_set<std::uint32_t> seen_;
  std::uint32_t next_expected_ = 0;
  std::uint64_t timeout_ms_;
  bool started_ = false;
  Instant quiet_since_{};  // last delivery (or the first datagram)
  std::uint64_t late_since_delivery_ = 0;
  ReorderStats stats_;
};

}  // namespace corvane::tunnel::bonding
