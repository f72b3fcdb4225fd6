#include "tunnel/bonding/reorder_buffer.hpp"

#include <algorithm>

namespace corvane::tunnel::bonding {

ReorderBuffer::ReorderBuffer(std::uint64_t timeout_ms) : timeout_ms_(timeout_ms) {
  seen_.reserve(SEEN_CAPACITY);
}

std::vector<Payload> ReorderBuffer::insert(std::uint32_t sequence, Payload payload, Instant now) {
  std::vector<Payload> released;
  insert(sequence, std::move(payload), now, released);
  return released;
}

std::vector<Payload> ReorderBuffer::flush_expired(Instant now) {
  std::vector<Payload> released;
  flush_expired(now, released);
  return released;
}

void ReorderBuffer::insert(std::uint32_t sequence, Payload payload, Instant now,
                           std::vector<Payload>& released) {
  if (!started_) {
    started_ = true;
    quiet_since_ = now;
    if (serial_before(sequence, next_expected_)) next_expected_ = sequence;
  }

  if (serial_before(sequence, next_expected_)) {
    // A copy of a number already taken (the second copy of a Redundant datagram arriving after
    // the first was delivered) is a duplicate and proves nothing: a link that lags the others by
    // more than the quiet time brings a run of them after the last delivery, and counting them
    // would restart the stream at an old number and hand its copies on a second time. Only a
    // number never seen is late, and only late drops are evidence of a renumbered sender.
    if (seen_.contains(sequence)) {
      ++stats_.duplicate;
      return;
    }
    ++stats_.late;
    ++late_since_delivery_;
    if (late_since_delivery_ < RESYNC_LATE_DROPS || now - quiet_since_ < RESYNC_QUIET) return;
    // The sender's numbering went backwards for good (a restarted peer): whatever is held
    // belongs to the old numbering and goes out first.
    release_all(now, released);
    seen_.clear();
    seen_order_.clear();
    next_expected_ = sequence;
    ++stats_.resyncs;
  }

  if (seen_.contains(sequence)) {
    ++stats_.duplicate;
    return;
  }
  remember(sequence);

  if (sequence == next_expected_) {
    released.push_back(std::move(payload));
    ++next_expected_;
    release_run(now, released);
    delivered(now);
    return;
  }

  // Ahead of a gap. A number evicted from `seen_` may come again while its first copy is still
  // held: the newer payload replaces it and it is delivered once.
  auto& held = pending_[sequence];
  held.payload = std::move(payload);
  held.arrived = now;
  if (pending_.size() >= MAX_PENDING) release_all(now, released);
}

void ReorderBuffer::flush_expired(Instant now, std::vector<Payload>& released) {
  bool any = false;
  while (!pending_.empty()) {
    auto lowest = pending_.begin();
    if (!expired(lowest->second, now)) break;
    stats_.gaps += lowest->first - next_expected_;
    next_expected_ = lowest->first + 1;
    release(lowest, now, released);
    release_run(now, released);
    any = true;
  }
  if (any) delivered(now);
}

std::optional<Instant> ReorderBuffer::next_expiry() const {
  if (pending_.empty()) return std::nullopt;
  const auto arrived = pending_.begin()->second.arrived;
  const auto limit = std::chrono::duration_cast<Instant::duration>(std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_ms_, 1'000'000'000))));
  return arrived + limit;
}

void ReorderBuffer::remember(std::uint32_t sequence) {
  if (seen_order_.size() >= SEEN_CAPACITY) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  seen_order_.push_back(sequence);
  seen_.insert(sequence);
}

void ReorderBuffer::release(PendingMap::iterator it, Instant now, std::vector<Payload>& released) {
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - it->second.arrived).count();
  const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(waited, 0));
  ++stats_.held;
  stats_.hold_time_total_us += us;
  stats_.hold_time_max_us = std::max(stats_.hold_time_max_us, us);
  released.push_back(std::move(it->second.payload));
  pending_.erase(it);
}

void ReorderBuffer::release_run(Instant now, std::vector<Payload>& released) {
  for (auto it = pending_.find(next_expected_); it != pending_.end(); it = pending_.find(next_expected_)) {
    release(it, now, released);
    ++next_expected_;
  }
}

void ReorderBuffer::release_all(Instant now, std::vector<Payload>& released) {
  if (pending_.empty()) return;
  const std::uint32_t highest = std::prev(pending_.end())->first;
  const std::uint64_t span = static_cast<std::uint32_t>(highest - next_expected_) + std::uint64_t{1};
  stats_.gaps += span - pending_.size();
  while (!pending_.empty()) release(pending_.begin(), now, released);
  next_expected_ = highest + 1;
  delivered(now);
}

void ReorderBuffer::delivered(Instant now) {
  quiet_since_ = now;
  late_since_delivery_ = 0;
}

bool ReorderBuffer::expired(const Held& held, Instant now) const {
  // Whole milliseconds waited, so that exactly the timeout counts as expired.
  const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - held.arrived).count();
  return waited_ms >= 0 && static_cast<std::uint64_t>(waited_ms) >= timeout_ms_;
}

}  // namespace corvane::tunnel::bonding
