#include "tunnel/bonding/reorder_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace b = corvane::tunnel::bonding;
using namespace std::chrono_literals;

namespace {

// Each payload carries its own sequence number, so a released list reads back as numbers.
b::Payload payload(std::uint32_t seq) {
  return {static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
          static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
}

std::vector<std::uint32_t> numbers(const std::vector<b::Payload>& released) {
  std::vector<std::uint32_t> out;
  for (const auto& p : released) {
    EXPECT_EQ(p.size(), 4u);
    out.push_back((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]);
  }
  return out;
}

const b::Instant T0 = b::Instant{} + 1000s;

using Seqs = std::vector<std::uint32_t>;

}  // namespace

TEST(ReorderBuffer, ReleasesInOrderAndDropsCopiesAndStragglers) {
  struct Step {
    std::uint32_t seq;
    Seqs released;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::uint32_t next_expected;
    std::uint64_t late, duplicate;
  };
  const Case cases[] = {
      {"fresh 0 at once, 0 again is a copy of a delivered datagram", {{0, {0}}, {0, {}}}, 1, 0, 1},
      {"0, 2, 1", {{0, {0}}, {2, {}}, {1, {1, 2}}}, 3, 0, 0},
      {"5 twice while 4 is missing",
       {{0, {0}}, {1, {1}}, {2, {2}}, {3, {3}}, {5, {}}, {5, {}}, {4, {4, 5}}}, 6, 0, 1},
      {"first datagram after 0 waits for the gap", {{3, {}}, {1, {}}, {0, {0, 1}}, {2, {2, 3}}}, 4, 0, 0},
      {"stream crosses 2^32",
       {{4294967294u, {4294967294u}}, {0, {}}, {4294967295u, {4294967295u, 0}}, {1, {1}},
        {4294967290u, {}}, {4294967295u, {}}},
       2, 1, 1},
      {"a Redundant stream: the later copy of each delivered datagram is a duplicate",
       {{0, {0}}, {0, {}}, {1, {1}}, {2, {2}}, {1, {}}, {2, {}}}, 3, 0, 3},
      {"held datagram across the wrap is a duplicate, not late",
       {{4294967295u, {4294967295u}}, {2, {}}, {2, {}}, {0, {0}}, {1, {1, 2}}}, 3, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    b::ReorderBuffer buf(10);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.seq);
      EXPECT_EQ(numbers(buf.insert(step.seq, payload(step.seq), T0)), step.released);
    }
    EXPECT_EQ(buf.next_expected(), c.next_expected);
    EXPECT_EQ(buf.stats().late, c.late);
    EXPECT_EQ(buf.stats().duplicate, c.duplicate);
    EXPECT_FALSE(buf.has_pending());
  }
}

TEST(ReorderBuffer, FullBufferReleasesEverythingAndGivesUpTheGaps) {
  for (std::uint32_t start : {0u, 4294967000u}) {
    SCOPED_TRACE(start);
    b::ReorderBuffer buf(10);
    // Establish `start` as the next expected number, then lose it and one more in the middle.
    if (start != 0) {
      ASSERT_EQ(numbers(buf.insert(start - 1, payload(start - 1), T0)), Seqs{start - 1});
    }
    Seqs stored;
    for (std::uint32_t i = 1; i <= 512; ++i) {
      const std::uint32_t seq = start + i + (i > 300 ? 1 : 0);  // start and start+301 missing
      stored.push_back(seq);
      const auto out = numbers(buf.insert(seq, payload(seq), T0 + 1ms));
      if (i < 512) {
        ASSERT_TRUE(out.empty()) << i;
      } else {
        EXPECT_EQ(out, stored);
      }
    }
    EXPECT_EQ(buf.next_expected(), start + 514);
    EXPECT_FALSE(buf.has_pending());
    EXPECT_EQ(buf.stats().gaps, 2u);
    EXPECT_TRUE(buf.insert(start, payload(start), T0 + 2ms).empty());
    EXPECT_EQ(buf.stats().late, 1u);
  }
}

TEST(ReorderBuffer, TimeoutReleasesTheLowestRunOnly) {
  b::ReorderBuffer buf(10);
  for (std::uint32_t seq : {3u, 4u}) EXPECT_TRUE(buf.insert(seq, payload(seq), T0).empty());
  EXPECT_TRUE(buf.insert(7, payload(7), T0 + 6ms).empty());
  EXPECT_EQ(buf.next_expiry(), T0 + 10ms);

  EXPECT_TRUE(buf.flush_expired(T0 + 9ms).empty());
  EXPECT_TRUE(buf.flush_expired(T0 + 9999us).empty());
  EXPECT_EQ(numbers(buf.flush_expired(T0 + 10ms)), (Seqs{3, 4}));
  EXPECT_EQ(buf.next_expected(), 5u);
  EXPECT_EQ(buf.stats().gaps, 3u);  // 0, 1, 2

  // 7 is now the lowest and counts from its own arrival; the monitor shortens the wait.
  EXPECT_EQ(buf.next_expiry(), T0 + 16ms);
  buf.set_timeout_ms(5);
  EXPECT_TRUE(buf.flush_expired(T0 + 10ms).empty());
  EXPECT_EQ(numbers(buf.flush_expired(T0 + 11ms)), (Seqs{7}));
  EXPECT_EQ(buf.next_expected(), 8u);
  EXPECT_EQ(buf.stats().gaps, 5u);  // and 5, 6
  EXPECT_EQ(buf.stats().held, 3u);
  EXPECT_EQ(buf.stats().hold_time_max_us, 10000u);
  EXPECT_EQ(buf.stats().hold_time_total_us, 10000u + 10000u + 5000u);

  // A late copy of a skipped number is dropped; a filled gap releases nothing twice.
  EXPECT_TRUE(buf.insert(5, payload(5), T0 + 12ms).empty());
  EXPECT_EQ(buf.stats().late, 1u);
  EXPECT_FALSE(buf.next_expiry().has_value());
}

TEST(ReorderBuffer, TimeoutAcrossTheWrap) {
  b::ReorderBuffer buf(10);
  EXPECT_EQ(numbers(buf.insert(4294967294u, payload(4294967294u), T0)), (Seqs{4294967294u}));
  // 4294967295 lost; 0 and 1 wait for it, then go out in order.
  EXPECT_TRUE(buf.insert(1, payload(1), T0).empty());
  EXPECT_TRUE(buf.insert(0, payload(0), T0 + 1ms).empty());
  // Only the lowest held number counts: 0 arrived last.
  EXPECT_TRUE(buf.flush_expired(T0 + 10ms).empty());
  EXPECT_EQ(numbers(buf.flush_expired(T0 + 11ms)), (Seqs{0, 1}));
  EXPECT_EQ(buf.next_expected(), 2u);
  EXPECT_EQ(buf.stats().gaps, 1u);
}

TEST(ReorderBuffer, RestartsAfterASenderRenumbers) {
  struct Case {
    const char* what;
    int late_drops;  // old-stream stragglers before the renumbered datagram that may resync
    std::chrono::milliseconds quiet;
    bool resync;
  };
  const Case cases[] = {
      {"eight late drops after 500 ms", 7, 500ms, true},
      {"long silence, many drops", 50, 3s, true},
      {"eight late drops within 499 ms", 7, 499ms, false},
      {"500 ms but only seven late drops", 6, 500ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    b::ReorderBuffer buf(10);
    // Long enough that the buffer no longer remembers the old stream's first numbers: copies of
    // numbers it remembers are duplicates, which never restart it.
    for (std::uint32_t seq = 0; seq < 5010; ++seq) ASSERT_EQ(numbers(buf.insert(seq, payload(seq), T0)), Seqs{seq});
    ASSERT_EQ(numbers(buf.insert(5011, payload(5011), T0)), Seqs{});                      // 5010 lost
    ASSERT_EQ(buf.next_expected(), 5010u);
    ASSERT_EQ(numbers(buf.flush_expired(T0 + 10ms)), (Seqs{5011}));
    const auto last_delivery = T0 + 10ms;

    // The peer restarted at 0: everything it sends now is behind.
    std::uint32_t seq = 0;
    for (int i = 0; i < c.late_drops; ++i, ++seq)
      EXPECT_TRUE(buf.insert(seq, payload(seq), last_delivery + 1ms).empty());
    EXPECT_TRUE(buf.insert(6000, payload(6000), last_delivery + 1ms).empty());  // held, ahead
    const auto out = numbers(buf.insert(seq, payload(seq), last_delivery + c.quiet));
    if (c.resync) {
      EXPECT_EQ(out, (Seqs{6000, seq}));  // the held datagram first, then the new numbering
      EXPECT_EQ(buf.stats().resyncs, 1u);
      EXPECT_EQ(numbers(buf.insert(seq + 1, payload(seq + 1), last_delivery + c.quiet)), (Seqs{seq + 1}));
      // Numbers of the old stream are forgotten: seq + 3 was delivered before, now it is ahead.
      EXPECT_TRUE(buf.insert(seq + 3, payload(seq + 3), last_delivery + c.quiet).empty());
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(buf.stats().resyncs, 0u);
      EXPECT_EQ(buf.next_expected(), 5012u);
    }
  }
}

// In the Redundant mode every datagram comes once per link. A link that lags the others by more
// than the quiet time brings its copies of numbers long delivered after the traffic has paused:
// however many, they are copies, never a restarted sender, and nothing goes up twice. A sender
// that really renumbered (numbers never seen, behind the stream) still restarts it afterwards.
TEST(ReorderBuffer, LaggingRedundantLinkNeverDeliversTwice) {
  struct Case {
    const char* what;
    std::uint32_t count;  // datagrams delivered by the fast link before the pause
    std::chrono::milliseconds lag;
  };
  const Case cases[] = {
      {"ten copies 600 ms late", 10, 600ms},
      {"a hundred copies 3 s late", 100, 3s},
      {"four thousand copies 1 s late", 4000, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    b::ReorderBuffer buf(10);
    for (std::uint32_t seq = 0; seq < c.count; ++seq) ASSERT_EQ(numbers(buf.insert(seq, payload(seq), T0)), Seqs{seq});

    // A gap after the last one: the next datagram is held while the slow link's copies come in.
    EXPECT_TRUE(buf.insert(c.count + 1, payload(c.count + 1), T0 + c.lag).empty());
    std::vector<b::Payload> again;
    for (std::uint32_t seq = 0; seq < c.count; ++seq) buf.insert(seq, payload(seq), T0 + c.lag + 1ms, again);
    EXPECT_EQ(numbers(again), Seqs{});
    EXPECT_EQ(buf.stats().duplicate, c.count);
    EXPECT_EQ(buf.stats().late, 0u);
    EXPECT_EQ(buf.stats().resyncs, 0u);
    EXPECT_EQ(buf.next_expected(), c.count);
    // The gap fills on the fast link; the slow link's copies of it are dropped too.
    EXPECT_EQ(numbers(buf.insert(c.count, payload(c.count), T0 + c.lag + 2ms)), (Seqs{c.count, c.count + 1}));
    EXPECT_TRUE(buf.insert(c.count, payload(c.count), T0 + c.lag + 3ms).empty());
    EXPECT_TRUE(buf.insert(c.count + 1, payload(c.count + 1), T0 + c.lag + 3ms).empty());

    // A sender that renumbered far behind (numbers this buffer never took) still restarts it.
    const std::uint32_t restart = c.count - 10'000;  // wraps: behind the stream
    for (std::uint32_t i = 0; i < b::ReorderBuffer::RESYNC_LATE_DROPS - 1; ++i)
      EXPECT_TRUE(buf.insert(restart + i, payload(restart + i), T0 + c.lag + 4ms).empty());
    const std::uint32_t first = restart + b::ReorderBuffer::RESYNC_LATE_DROPS - 1;
    EXPECT_EQ(numbers(buf.insert(first, payload(first), T0 + c.lag + 1s)), Seqs{first});
    EXPECT_EQ(buf.stats().resyncs, 1u);
  }
}

TEST(ReorderBuffer, DeliveryResetsTheLateCount) {
  b::ReorderBuffer buf(10);
  // Past the memory of numbers taken, so the drops below are late, not duplicates.
  constexpr std::uint32_t last = b::ReorderBuffer::SEEN_CAPACITY + 100;
  for (std::uint32_t seq = 0; seq <= last; ++seq) buf.insert(seq, payload(seq), T0);
  for (std::uint32_t seq = 0; seq < 7; ++seq) buf.insert(seq, payload(seq), T0);
  EXPECT_EQ(numbers(buf.insert(last + 1, payload(last + 1), T0 + 1s)), (Seqs{last + 1}));
  // Seven drops before the delivery and one after do not add up to a restart.
  EXPECT_TRUE(buf.insert(7, payload(7), T0 + 2s).empty());
  EXPECT_EQ(buf.stats().resyncs, 0u);
  EXPECT_EQ(buf.stats().late, 8u);  // numbers delivered before and forgotten since
  EXPECT_EQ(buf.stats().duplicate, 0u);
}

TEST(ReorderBuffer, ForgottenNumberReplacesTheHeldCopyAndIsDeliveredOnce) {
  b::ReorderBuffer buf(1'000'000);
  // 5000 waits while 0..4095 arrive in order: those 4,096 numbers push it out of the memory.
  EXPECT_TRUE(buf.insert(5000, payload(5000), T0).empty());
  for (std::uint32_t seq = 0; seq < b::ReorderBuffer::SEEN_CAPACITY; ++seq)
    ASSERT_EQ(numbers(buf.insert(seq, payload(seq), T0)), Seqs{seq});
  b::Payload newer = payload(5000);
  newer.push_back(0xEE);
  EXPECT_TRUE(buf.insert(5000, std::move(newer), T0).empty());
  EXPECT_EQ(buf.stats().duplicate, 0u);
  EXPECT_EQ(buf.pending_count(), 1u);

  std::vector<b::Payload> out;
  for (std::uint32_t seq = b::ReorderBuffer::SEEN_CAPACITY; seq < 5000; ++seq) buf.insert(seq, payload(seq), T0, out);
  ASSERT_EQ(out.size(), 5000u - b::ReorderBuffer::SEEN_CAPACITY + 1);
  EXPECT_EQ(out.back().size(), 5u);  // the later copy of 5000, once
  EXPECT_EQ(buf.next_expected(), 5001u);
  EXPECT_TRUE(buf.insert(5000, payload(5000), T0).empty());
  EXPECT_EQ(buf.stats().duplicate, 1u);
  EXPECT_EQ(buf.stats().late, 0u);
}
