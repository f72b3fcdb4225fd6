#pragma once
// Upstream ordering for one session: the tunnel's own reorder buffer, with each payload's
// sequence number carried along (four bytes appended while it is held) so the aggregator can
// tell if a number ever comes out twice.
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
  const tunnel::bonding::ReorderBuffer& buffer() const { return buffer_; }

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
};

}  // namespace corvane::test_aggregator
