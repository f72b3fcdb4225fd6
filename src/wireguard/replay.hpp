// Sliding replay window over transport counters (the bitmap ring of RFC 6479): 8,192 bits, of
// which 8,128 lie behind the highest counter seen, so heavy reordering on fast links is not
// mistaken for replay.
#pragma once

#include <array>
#include <cstdint>

namespace corvane::wireguard {

// Counters at or beyond this are never accepted (2^64 - 2^13 - 1).
inline constexpr std::uint64_t REJECT_AFTER_MESSAGES = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

class ReplayWindow {
 public:
  static constexpr std::uint64_t BLOCK_BITS = 64;
  static constexpr std::uint64_t RING_BLOCKS = 128;
  static constexpr std::uint64_t WINDOW_SIZE = (RING_BLOCKS - 1) * BLOCK_BITS;

  // Whether `counter` could still be accepted: cheap pre-check before spending a decryption.
  bool may_accept(std::uint64_t counter) const;
  // Marks `counter` as seen; false when it was seen before, is too old or is out of range.
  // Call only after the packet authenticated.
  bool accept(std::uint64_t counter);

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, RING_BLOCKS> ring_{};
};

}  // namespace corvane::wireguard
