#pragma once
// Upstream ordering for one session: the tunnel's own reorder buffer, with each payload's
// sequence number carried along (four bytes appended while it is held) so the aggregator can
// tell if a number ever comes out twice. A client that starts again on the same session numbers
// from 0 again; `restart` begins a fresh buffer for it, and the counters run on across restarts.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "tunnel/bonding/reorder_buffer.hpp"

namespace corvane::test_aggregator {

struct Released {
  std::uint32_t sequence;
  std::vector<std::uint8_t> payload;
};

class UpstreamReorder {
 public:
  using Instant = tunnel::bonding::Instant;
  explicit UpstreamReorder(std::uint64_t timeout_ms) : buffer_(timeout_ms) {}

  std::vector<Released> insert(std::uint32_t seq, std::span<const std::uint8_t> payload, Instant now) {
    std::vector<std::uint8_t> held;
    held.reserve(payload.size() + 4);
    held.assign(payload.begin(), payload.end());
    for (int i = 0; i < 4; ++i) held.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
    return unwrap(buffer_.insert(seq, std::move(held), now));
  }
  std::vector<Released> flush_expired(Instant now) {
    if (!buffer_.has_pending()) return {};
    return unwrap(buffer_.flush_expired(now));
  }
  // Whatever the old numbering still holds goes out first (it waited long enough: its sender is
  // gone), then ordering starts as for a new session.
  std::vector<Released> restart(Instant now) {
    const auto timeout_ms = buffer_.timeout_ms();
    buffer_.set_timeout_ms(0);
    auto out = unwrap(buffer_.flush_expired(now));
    earlier_ = stats();
    buffer_ = tunnel::bonding::ReorderBuffer(timeout_ms);
    return out;
  }
  const tunnel::bonding::ReorderBuffer& buffer() const { return buffer_; }
  // The buffer's counters summed over every restart.
  tunnel::bonding::ReorderStats stats() const {
    auto total = earlier_;
    const auto& now = buffer_.stats();
    total.late += now.late;
    total.duplicate += now.duplicate;
    total.gaps += now.gaps;
    total.resyncs += now.resyncs;
    total.held += now.held;
    total.hold_time_total_us += now.hold_time_total_us;
    total.hold_time_max_us = std::max(total.hold_time_max_us, now.hold_time_max_us);
    return total;
  }

 private:
  static std::vector<Released> unwrap(std::vector<tunnel::bonding::Payload> payloads) {
    std::vector<Released> out;
    out.reserve(payloads.size());
    for (auto& p : payloads) {
      std::uint32_t seq = 0;
      auto n = p.size() - 4;
      for (int i = 0; i < 4; ++i) seq |= std::uint32_t{p[n + i]} << (8 * i);
      p.resize(n);
      out.push_back({seq, std::move(p)});
    }
    return out;
  }
  tunnel::bonding::ReorderBuffer buffer_;
  tunnel::bonding::ReorderStats earlier_;
};

}  // namespace corvane::test_aggregator
