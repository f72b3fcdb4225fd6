/*
 * Tracks which transport counters were seen in a ring of 128 64-bit blocks indexed by counter /
 * 64. The ring slides forward as higher counters arrive, and may_accept reads only the bits that
 * accept sets.
 */
#include "wireguard/replay.hpp"

namespace corvane::wireguard {

namespace {
constexpr std::uint64_t BLOCK_SHIFT = 6;
// Both sizes are powers of two, so masks replace modulo.
constexpr std::uint64_t BLOCK_MASK = ReplayWindow::RING_BLOCKS - 1;
constexpr std::uint64_t BIT_MASK = ReplayWindow::BLOCK_BITS - 1;
}  // namespace

bool ReplayWindow::may_accept(std::uint64_t counter) const {
  if (counter >= REJECT_AFTER_MESSAGES) return false;
  if (counter > last_) return true;
  if (last_ - counter > WINDOW_SIZE) return false;
  const std::uint64_t block = (counter >> BLOCK_SHIFT) & BLOCK_MASK;
  return (ring_[block] & (std::uint64_t{1} << (counter & BIT_MASK))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (counter >= REJECT_AFTER_MESSAGES) return false;
  std::uint64_t block = counter >> BLOCK_SHIFT;
  if (counter > last_) {
    const std::uint64_t current = last_ >> BLOCK_SHIFT;
    std::uint64_t diff = block - current;
    // A jump of 128 blocks or more clears the whole ring once. For example, last_ 100 (block 1)
    // and counter 200 (block 3) clear only blocks 2 and 3.
    if (diff > RING_BLOCKS) diff = RING_BLOCKS;
    for (std::uint64_t i = current + 1; diff > 0; ++i, --diff) ring_[i & BLOCK_MASK] = 0;
    last_ = counter;
  } else if (last_ - counter > WINDOW_SIZE) {
    return false;
  }
  block &= BLOCK_MASK;
  const std::uint64_t bit = std::uint64_t{1} << (counter & BIT_MASK);
  const std::uint64_t old = ring_[block];
  ring_[block] = old | bit;
  return (old & bit) == 0;
}

}  // namespace corvane::wireguard
