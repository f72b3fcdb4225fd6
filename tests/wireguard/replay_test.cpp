/*
 * Drives ReplayWindow through scripted counter sequences and through a long, heavily reordered
 * run. The checks are that each counter is accepted at most once, that counters too far behind the
 * newest are refused, and that counters at or past REJECT_AFTER_MESSAGES are refused.
 */
#include "wireguard/replay.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::wireguard {
namespace {

struct Step {
  std::uint64_t counter;
  bool accepted;
};

TEST(ReplayWindow, Table) {
  constexpr std::uint64_t W = ReplayWindow::WINDOW_SIZE;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}},
      {"duplicate", {{0, true}, {0, false}, {1, true}, {1, false}}},
      {"reordered within window", {{5, true}, {3, true}, {4, true}, {3, false}, {0, true}}},
      {"jump then old edge", {{0, true}, {W + 10, true}, {10, true}, {9, false}, {10, false}}},
      {"far jump clears ring", {{1, true}, {100'000, true}, {1, false}, {100'000 - W, true}, {99'999, true}}},
      {"block boundaries", {{63, true}, {64, true}, {127, true}, {128, true}, {64, false}, {65, true}}},
      {"whole ring wrap", {{0, true}, {8192, true}, {8192 + 64, true}, {8191, true}, {8191, false}}},
      {"limit", {{REJECT_AFTER_MESSAGES - 1, true}, {REJECT_AFTER_MESSAGES, false}, {~0ull, false}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      // may_accept is called first and must agree with accept, so it must not record the counter;
      // otherwise the following accept would refuse it.
      EXPECT_EQ(w.may_accept(s.counter), s.accepted) << c.name << " step " << i << " (pre-check)";
      EXPECT_EQ(w.accept(s.counter), s.accepted) << c.name << " step " << i;
    }
  }
}

TEST(ReplayWindow, EveryCounterOnceUnderHeavyReordering) {
  // Deliver 0..N-1 in blocks reversed in chunks of 1000: all accepted once, none twice.
  ReplayWindow w;
  constexpr std::uint64_t N = 20'000;
  for (std::uint64_t base = 0; base < N; base += 1000)
    for (std::uint64_t i = 1000; i-- > 0;) ASSERT_TRUE(w.accept(base + i)) << base + i;
  // Replaying the last block must refuse every counter, because each one was recorded once
  // already.
  for (std::uint64_t c = N - 1000; c < N; ++c) EXPECT_FALSE(w.accept(c));
}

}  // namespace
}  // namespace corvane::wireguard
