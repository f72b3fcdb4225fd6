/*
 * Tests for LinkMonitor, driven by hand against a ChannelManager table of channels. Bench keeps a
 * monotonic instant and a 32-bit wall reading in microseconds, and steps both by 500 ms on each
 * tick. It keeps the ping jobs of the latest tick so that pongs can echo their timestamps back
 * through handle_pong. The tests cover state changes from misses and pongs, RTT smoothing, stray
 * pongs, the reorder wait derived from Active channels' srtt, throughput sampling, which channels
 * get pinged, and wall_clock_us.
 */
#include "tunnel/bonding/link_monitor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "relay_common/bonding.hpp"

namespace b = corvane::tunnel::bonding;
namespace rc = corvane::relay_common;
using namespace std::chrono_literals;

namespace {

// Sits 1000 s past the zero instant, so that `now - 500ms` in pong never goes below it.
const b::Instant T0 = b::Instant{} + 1000s;
// A wall-clock reading at the start of an even second (modulo 2^32 microseconds).
constexpr std::uint32_t WALL0 = 1'000'000'000;

// A table and monitor driven by hand: one tick every 500 ms, pongs when the test says so.
struct Bench {
  b::ChannelManager table;
  b::LinkMonitor monitor;
  b::Instant now = T0;
  std::uint32_t wall = WALL0;
  // The pings returned by the most recent tick, searched by pinged and pong.
  std::vector<b::PingJob> last;

  // Each channel starts with last_sample at T0, the bench's first tick time.
  explicit Bench(std::vector<std::uint16_t> ids, std::uint8_t state = b::CHANNEL_INITIALIZING) {
    for (auto id : ids) {
      b::Channel c;
      c.id = id;
      c.name = "wlan" + std::to_string(id);
      c.state = state;
      c.last_sample = T0;
      table.insert(std::move(c));
    }
  }
  b::Channel& ch(std::uint16_t id) { return *table.find(id); }
  // The next tick, 500 ms after the last one.
  void tick() {
    // Runs at the current time and then advances, so after tick() `now` is already the next tick's
    // time.
    last = monitor.tick(table, now, wall);
    now += 500ms;
    wall += 500'000;
  }
  bool pinged(std::uint16_t id) const {
    for (const auto& j : last)
      if (j.channel_id == id) return true;
    return false;
  }
  // Answers the last tick's ping of `id` after `rtt`.
  std::optional<std::uint64_t> pong(std::uint16_t id, std::chrono::microseconds rtt = 20ms) {
    for (const auto& j : last) {
      if (j.channel_id != id) continue;
      // The ping's control message follows the bonding header.
      auto ping = rc::decode(std::span(j.packet).subspan(rc::HEADER_SIZE));
      EXPECT_TRUE(ping.has_value());
      // The pong arrives `rtt` after the tick that sent the ping, which is now - 500ms because
      // tick has already advanced.
      return monitor.handle_pong(table, id, std::get<rc::Ping>(*ping).timestamp_us, now - 500ms + rtt);
    }
    // Answering a channel that was not pinged is a test failure, not a silent no-op.
    ADD_FAILURE() << "no ping for channel " << id;
    return std::nullopt;
  }
};

}  // namespace

TEST(LinkMonitor, SilentChannelDegradesThenFails) {
  struct Row {
    std::uint32_t misses;
    std::uint8_t state;
    float loss;
  };
  // After the pong that made it Active, ticks 1 to 6 without an answer.
  const Row rows[] = {{0, b::CHANNEL_ACTIVE, 0.0f},     {1, b::CHANNEL_ACTIVE, 0.2f},
                      {2, b::CHANNEL_DEGRADED, 0.36f},  {3, b::CHANNEL_DEGRADED, 0.488f},
                      {4, b::CHANNEL_DEGRADED, 0.5904f}, {5, b::CHANNEL_FAILED, 0.67232f}};
  Bench bench({1});
  bench.tick();
  bench.pong(1);
  ASSERT_EQ(bench.ch(1).state, b::CHANNEL_ACTIVE);
  // Each unanswered tick sets loss to loss*0.8 + 0.2: 0.2, then 0.2*0.8 + 0.2 = 0.36, then 0.488.
  // Two misses make the channel Degraded and five make it Failed. The first tick after the pong
  // counts no miss.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.misses);
    bench.tick();
    EXPECT_EQ(bench.ch(1).misses, row.misses);
    EXPECT_EQ(bench.ch(1).state, row.state);
    EXPECT_FLOAT_EQ(bench.ch(1).loss, row.loss);
  }

  // A channel that never answered stays Initializing (and usable) until it fails.
  Bench fresh({2});
  for (int i = 0; i < 5; ++i) {
    fresh.tick();
    EXPECT_EQ(fresh.ch(2).state, b::CHANNEL_INITIALIZING) << i;
  }
  // Tick 1 sends the first ping and ticks 2 to 6 count five misses, so the sixth tick fails it.
  fresh.tick();
  EXPECT_EQ(fresh.ch(2).state, b::CHANNEL_FAILED);
}

TEST(LinkMonitor, AnsweredPingsNeverCountAMiss) {
  Bench bench({1, 2});
  for (int i = 0; i < 20; ++i) {
    bench.tick();
    ASSERT_TRUE(bench.pinged(1) && bench.pinged(2));
    // 400 ms is still answered before the next tick 500 ms later, so no miss is counted.
    bench.pong(1, 400ms);
    bench.pong(2, 30ms);
  }
  for (std::uint16_t id : {1, 2}) {
    EXPECT_EQ(bench.ch(id).misses, 0u);
    EXPECT_EQ(bench.ch(id).state, b::CHANNEL_ACTIVE);
    EXPECT_EQ(bench.ch(id).loss, 0.0f);
  }
}

TEST(LinkMonitor, RecoveryTakesThreePongsInARow) {
  struct Case {
    const char* what;
    std::uint8_t from;
  };
  for (const Case& c : {Case{"degraded", b::CHANNEL_DEGRADED}, Case{"failed", b::CHANNEL_FAILED}}) {
    SCOPED_TRACE(c.what);
    Bench bench({1}, c.from);
    // Misses are preset to match the state, with one ping already outstanding that never gets
    // answered.
    bench.ch(1).misses = c.from == b::CHANNEL_FAILED ? 6 : 3;
    bench.ch(1).pings_outstanding = 1;
    // Answer every ping the channel gets, tick after tick, and count the ticks until it is back.
    // A Failed channel is pinged only in even seconds: the ticks of odd seconds must not undo
    // the pongs it has collected.
    int ticks = 0, pongs = 0;
    while (bench.ch(1).state != b::CHANNEL_ACTIVE && ticks < 20) {
      bench.tick();
      ++ticks;
      if (bench.pinged(1)) {
        bench.pong(1);
        ++pongs;
      }
    }
    EXPECT_EQ(bench.ch(1).state, b::CHANNEL_ACTIVE);
    EXPECT_EQ(pongs, 3);
    // WALL0 is 1000 s. A Failed channel is pinged at 1000.0 s and 1000.5 s, not at 1001.0 s or
    // 1001.5 s, and again at 1002.0 s. That makes three pongs in five ticks. A Degraded channel is
    // pinged every tick.
    EXPECT_EQ(ticks, c.from == b::CHANNEL_FAILED ? 5 : 3);
  }

  // A miss between pongs starts the count again.
  Bench bench({1}, b::CHANNEL_DEGRADED);
  bench.tick();
  bench.pong(1);
  bench.tick();
  bench.pong(1);
  bench.tick();  // unanswered
  bench.tick();  // counts the miss
  // The miss reset the success count, so three new pongs in a row are needed. The pong just below
  // answers the ping of the miss-counting tick.
  EXPECT_EQ(bench.ch(1).successes, 0u);
  EXPECT_EQ(bench.ch(1).state, b::CHANNEL_DEGRADED);
  bench.pong(1);
  bench.tick();
  bench.pong(1);
  EXPECT_EQ(bench.ch(1).state, b::CHANNEL_DEGRADED);
  bench.tick();
  bench.pong(1);
  EXPECT_EQ(bench.ch(1).state, b::CHANNEL_ACTIVE);
}

TEST(LinkMonitor, RoundTripSamplesFromTheMonotonicClock) {
  struct Case {
    const char* what;
    std::uint32_t srtt_before, rttvar_before;
    std::chrono::microseconds rtt;
    std::uint32_t srtt, rttvar;
  };
  constexpr auto U32 = std::numeric_limits<std::uint32_t>::max();
  // Worked numbers: srtt = (7*100000 + 20000)/8 = 90000 and rttvar = (3*0 + |100000 - 20000|)/4 =
  // 20000. A zero srtt takes the sample whole, with half of it (15000) as rttvar. Ten hours exceed
  // 2^32 microseconds, so both clamp to U32.
  const Case cases[] = {
      {"first pong of a new channel", 100000, 0, 20000us, 90000, 20000},
      {"from zero", 0, 0, 30001us, 30001, 15000},
      {"steady", 40000, 4000, 40000us, 40000, 3000},
      // Ten hours: 64-bit arithmetic saturates instead of wrapping.
      {"ten hours from zero", 0, 0, 10h, U32, U32},
      {"ten hours smoothed", 100000, 0, 10h, U32, U32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench({1});
    bench.ch(1).srtt_us = c.srtt_before;
    bench.ch(1).rttvar_us = c.rttvar_before;
    bench.tick();
    bench.pong(1, c.rtt);
    EXPECT_EQ(bench.ch(1).srtt_us, c.srtt);
    EXPECT_EQ(bench.ch(1).rttvar_us, c.rttvar);
  }
}

TEST(LinkMonitor, PongsThatMatchNoPingAreIgnored) {
  Bench bench({1, 2});
  bench.tick();
  // tick has already stepped wall by 500 ms, so subtracting it gives the tick's own reading.
  const auto ts = bench.wall - 500'000;  // the timestamp the tick's pings carry
  struct Case {
    const char* what;
    std::uint16_t channel;
    std::uint32_t echo;
  };
  const Case strays[] = {
      {"timestamp never sent", 1, ts + 1},
      {"unknown channel", 9, ts},
      {"a wall clock set back: echo from the future", 1, ts + 3'000'000},
  };
  for (const auto& c : strays) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(bench.monitor.handle_pong(bench.table, c.channel, c.echo, bench.now).has_value());
    EXPECT_EQ(bench.ch(1).state, b::CHANNEL_INITIALIZING);
    EXPECT_EQ(bench.ch(1).successes, 0u);
    // 100000 is the srtt a channel has before any pong.
    EXPECT_EQ(bench.ch(1).srtt_us, 100000u);
  }
  // The real echo counts once; a copy of it is ignored.
  bench.monitor.handle_pong(bench.table, 1, ts, T0 + 20ms);
  // Same echo, later arrival: ignored, so successes stays 1.
  bench.monitor.handle_pong(bench.table, 1, ts, T0 + 40ms);
  EXPECT_EQ(bench.ch(1).successes, 1u);
  EXPECT_EQ(bench.ch(1).srtt_us, (7u * 100000 + 20000) / 8);
  // A pong for an older ping (still remembered) is measured from that ping's own send time.
  bench.tick();
  bench.tick();
  // Two ticks later the first tick's ping is still remembered, so the RTT runs from T0: 1100 ms.
  // srtt becomes (700000 + 1100000)/8.
  bench.monitor.handle_pong(bench.table, 2, ts, T0 + 1100ms);
  EXPECT_EQ(bench.ch(2).srtt_us, (7u * 100000 + 1'100'000) / 8);
}

TEST(LinkMonitor, ReorderWaitFollowsTheSpreadOfActiveChannels) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> channels;  // state, srtt
    std::optional<std::uint64_t> limit;
  };
  const auto A = b::CHANNEL_ACTIVE;
  // The limit is half the srtt spread between Active channels, in whole ms, plus 5, capped at 100.
  // For 20 and 120 ms: 100000/2 = 50 ms, plus 5 gives 55. A spread of 1999 µs gives 0 + 5. A
  // spread of 190000 µs gives 95 + 5. Fewer than two Active channels give no limit.
  const Case cases[] = {
      {"20 and 120 ms", {{A, 20000}, {A, 120000}}, 55},
      {"spread 1999 us", {{A, 20000}, {A, 21999}}, 5},
      {"spread 190000 us", {{A, 10000}, {A, 200000}}, 100},
      {"spread far beyond", {{A, 0}, {A, 4'000'000'000u}}, 100},
      {"three channels", {{A, 30000}, {A, 50000}, {A, 90000}}, 35},
      {"only Active ones count", {{A, 20000}, {b::CHANNEL_DEGRADED, 900000}, {b::CHANNEL_INITIALIZING, 1}}, std::nullopt},
      {"one Active", {{A, 20000}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    b::ChannelManager table;
    std::uint16_t id = 1;
    for (auto [state, srtt] : c.channels) {
      b::Channel ch;
      ch.id = id++;
      ch.state = state;
      ch.srtt_us = srtt;
      table.insert(std::move(ch));
    }
    EXPECT_EQ(b::LinkMonitor::reorder_timeout_ms(table), c.limit);
  }

  // A pong hands the new limit back: two channels at 20 ms and (about) 120 ms.
  Bench bench({1, 2}, b::CHANNEL_ACTIVE);
  bench.ch(1).srtt_us = 20000;
  bench.ch(2).srtt_us = 120000;
  bench.tick();
  bench.pong(1, 20ms);
  // The RTTs equal the preset srtt, so smoothing leaves both unchanged and the limit stays 55.
  EXPECT_EQ(bench.pong(2, 120ms), std::optional<std::uint64_t>(55));
}

TEST(LinkMonitor, ThroughputSampledEveryHalfSecondOrMore) {
  Bench bench({1}, b::CHANNEL_ACTIVE);
  auto& c = bench.ch(1);
  c.bytes_since_sample.add(100000);
  // Only 400 ms since last_sample, below the half-second minimum, so nothing is sampled.
  bench.monitor.tick(bench.table, T0 + 400ms, WALL0);  // too early: keeps counting
  EXPECT_EQ(c.throughput_bps, 0u);
  c.bytes_since_sample.add(25000);
  EXPECT_EQ(c.bytes_since_sample.load(), 125000u);
  bench.monitor.tick(bench.table, T0 + 500ms, WALL0 + 500'000);
  // 125000 bytes in 0.5 s is 125000*8*2 = 2,000,000 bits per second. The counter resets and
  // last_sample moves to this tick.
  EXPECT_EQ(c.throughput_bps, 2'000'000u);
  EXPECT_EQ(c.bytes_since_sample.load(), 0u);
  EXPECT_EQ(c.last_sample, T0 + 500ms);
  bench.monitor.tick(bench.table, T0 + 1500ms, WALL0 + 1'500'000);
  // A full second with no bytes samples zero.
  EXPECT_EQ(c.throughput_bps, 0u);
}

TEST(LinkMonitor, PingsAndWhoIsAnnouncedAgain) {
  struct Case {
    std::uint8_t state;
    bool even_second;
    bool pinged, announce;
  };
  const Case cases[] = {
      {b::CHANNEL_INITIALIZING, false, true, true}, {b::CHANNEL_ACTIVE, false, true, false},
      {b::CHANNEL_DEGRADED, false, true, true},     {b::CHANNEL_FAILED, true, true, true},
      {b::CHANNEL_FAILED, false, false, false},     {b::CHANNEL_DISABLED, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(b::channel_state_name(c.state));
    SCOPED_TRACE(c.even_second);
    Bench bench({7}, c.state);
    // 4'000'123 µs falls in second 4, which is even. 5'999'999 falls in second 5, which is odd.
    const std::uint32_t wall = c.even_second ? 4'000'123 : 5'999'999;
    const auto jobs = bench.monitor.tick(bench.table, T0, wall);
    ASSERT_EQ(jobs.size(), c.pinged ? 1u : 0u);
    if (!c.pinged) continue;
    EXPECT_EQ(jobs[0].announce_first, c.announce);
    const auto header = std::get<rc::BondingHeader>(rc::BondingHeader::read_from(jobs[0].packet));
    EXPECT_EQ(header, (rc::BondingHeader{0xB0, rc::KIND_CONTROL, 7, 0, 0, 10, 0}));
    // The ping echoes the tick's wall reading as its timestamp.
    EXPECT_EQ(rc::decode(std::span(jobs[0].packet).subspan(16)), rc::ControlMessage(rc::Ping{7, wall}));
  }
}

TEST(LinkMonitor, OnlyTheUserMovesADisabledChannel) {
  Bench bench({1}, b::CHANNEL_DISABLED);
  for (int i = 0; i < 8; ++i) bench.tick();
  EXPECT_EQ(bench.ch(1).state, b::CHANNEL_DISABLED);
  // Misses still accumulate on a Disabled channel, but they never change its state.
  EXPECT_GE(bench.ch(1).misses, 5u);
  for (int i = 0; i < 4; ++i) {
    bench.tick();
    bench.pong(1);
  }
  EXPECT_EQ(bench.ch(1).state, b::CHANNEL_DISABLED);
  EXPECT_GE(bench.ch(1).successes, 3u);
  EXPECT_LT(bench.ch(1).srtt_us, 100000u);  // still measured
}

TEST(LinkMonitor, WallClockMicroseconds) {
  using std::chrono::system_clock;
  // Microseconds since the system_clock epoch, kept modulo 2^32; instants before the epoch give 0.
  EXPECT_EQ(b::wall_clock_us(system_clock::time_point{}), 0u);
  EXPECT_EQ(b::wall_clock_us(system_clock::time_point{} - 5s), 0u);
  // 2^32 + 7 µs wraps to 7.
  EXPECT_EQ(b::wall_clock_us(system_clock::time_point{} + 4294967296us + 7us), 7u);
  EXPECT_EQ(b::wall_clock_us(system_clock::time_point{} + 1700000000s),
            static_cast<std::uint32_t>(1700000000ull * 1000000ull));
}
