/*
 * Checks how PacketScheduler picks channels from a ChannelManager. Each test builds a table from
 * Link rows with table_of, calls select_channels with a datagram length and a mode, and then reads
 * the chosen ids, the cursor and each channel's deficit. Degraded, Failed and Disabled channels
 * are never chosen, and Redundant returns every usable channel. Quality sends datagrams under 200
 * bytes to the usable link with the lowest srtt, while Speed runs a credit round robin whose byte
 * shares follow PacketScheduler::weight. The table's map order is not defined, so the expected ids
 * come from usable_in_table_order rather than fixed numbers.
 */
#include "tunnel/bonding/scheduler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

namespace b = corvane::tunnel::bonding;

namespace {

// One channel's row for table_of. With the defaults, a row like {1} is an Active channel with zero
// throughput, rtt and loss, which the worked example treats as the 10,000 bit/s floor.
struct Link {
  std::uint16_t id;
  std::uint8_t state = b::CHANNEL_ACTIVE;
  std::uint64_t throughput_bps = 0;
  std::uint32_t srtt_us = 0;
  float loss = 0;
};

// Only the fields copied here are set; every other Channel field keeps its default, and each
// channel is named "eth" plus its id.
b::ChannelManager table_of(const std::vector<Link>& links) {
  b::ChannelManager table;
  for (const auto& l : links) {
    b::Channel c;
    c.id = l.id;
    c.name = "eth" + std::to_string(l.id);
    c.state = l.state;
    c.throughput_bps = l.throughput_bps;
    c.srtt_us = l.srtt_us;
    c.loss = l.loss;
    table.insert(std::move(c));
  }
  return table;
}

// Keeps the order select_channels returned, so the comparisons check order as well as membership.
std::vector<std::uint16_t> ids(const std::vector<const b::Channel*>& chosen) {
  std::vector<std::uint16_t> out;
  for (const auto* c : chosen) out.push_back(c->id);
  return out;
}

// The table's own order of its usable channels (the map's order is not defined).
std::vector<std::uint16_t> usable_in_table_order(const b::ChannelManager& table) {
  std::vector<std::uint16_t> out;
  for (const auto& [id, c] : table.channels)
    if (b::channel_usable(c.state)) out.push_back(id);
  return out;
}

}  // namespace

TEST(PacketScheduler, ModesChooseAmongUsableChannelsOnly) {
  using b::CHANNEL_ACTIVE, b::CHANNEL_DEGRADED, b::CHANNEL_FAILED, b::CHANNEL_DISABLED, b::CHANNEL_INITIALIZING;
  const std::vector<Link> none_usable = {{1, CHANNEL_DEGRADED}, {2, CHANNEL_FAILED}, {3, CHANNEL_DISABLED}};
  // Modes 0 to 2 are the named modes, and 7 is none of them. The two lengths cover both Quality's
  // small-datagram path and the round robin.
  for (std::uint8_t mode : {0, 1, 2, 7}) {
    for (std::size_t len : {100u, 1400u}) {
      auto table = table_of(none_usable);
      b::PacketScheduler s;
      EXPECT_TRUE(s.select_channels(table, len, mode).empty()) << int(mode) << " " << len;
      b::ChannelManager empty;
      EXPECT_TRUE(s.select_channels(empty, len, mode).empty());
    }
  }

  // Redundant: every usable channel, in table order; Initializing counts as usable.
  auto table = table_of({{1, CHANNEL_ACTIVE}, {2, CHANNEL_INITIALIZING}, {3, CHANNEL_ACTIVE}});
  b::PacketScheduler s;
  EXPECT_EQ(ids(s.select_channels(table, 1400, b::MODE_REDUNDANT)), usable_in_table_order(table));
  EXPECT_EQ(s.select_channels(table, 1400, b::MODE_REDUNDANT).size(), 3u);
  // The state is changed in place on the same scheduler, so the next call must read the channel's
  // current state rather than anything cached.
  table.find(2)->state = CHANNEL_DEGRADED;
  EXPECT_EQ(ids(s.select_channels(table, 1400, b::MODE_REDUNDANT)), usable_in_table_order(table));
  EXPECT_EQ(s.select_channels(table, 1400, b::MODE_REDUNDANT).size(), 2u);
}

TEST(PacketScheduler, QualitySendsSmallDatagramsOnTheQuickestLink) {
  // 2 is quickest but Degraded; 3 and 4 tie among the usable ones.
  auto table = table_of({{1, b::CHANNEL_ACTIVE, 0, 50000},
                         {2, b::CHANNEL_DEGRADED, 0, 1000},
                         {3, b::CHANNEL_ACTIVE, 0, 20000},
                         {4, b::CHANNEL_INITIALIZING, 0, 20000}});
  // Channel 2 has the lowest srtt (1,000) but is Degraded, so it is excluded. Channels 3 and 4 tie
  // at 20,000, and the winner is whichever of them the table lists first.
  std::uint16_t first_tied = 0;
  for (auto id : usable_in_table_order(table))
    if (id == 3 || id == 4) {
      first_tied = id;
      break;
    }
  b::PacketScheduler s;
  // 199 bytes is one below the threshold, so every call takes the quickest link and leaves the
  // round robin's cursor and deficits at zero.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ids(s.select_channels(table, 199, b::MODE_QUALITY)), std::vector{first_tied});
  EXPECT_EQ(s.cursor(), 0u);
  for (std::uint16_t id = 1; id <= 4; ++id) EXPECT_EQ(s.deficit(id), 0.0f);

  // 200 bytes and more go through the round robin, which moves the cursor.
  EXPECT_EQ(s.select_channels(table, 200, b::MODE_QUALITY).size(), 1u);
  EXPECT_NE(s.cursor(), 0u);
}

TEST(PacketScheduler, RoundRobinWorkedExample) {
  // Two channels of 10,000 bit/s each (the floor), a 1,400-byte datagram: quantum 11,200.
  auto table = table_of({{1}, {2}});
  const auto order = usable_in_table_order(table);
  b::PacketScheduler s;
  // The chosen channel ends at 20,000 − 11,200 = 8,800, which means it was credited twice before
  // it could pay. The other channel kept its single 10,000.
  EXPECT_EQ(ids(s.select_channels(table, 1400, b::MODE_SPEED)), std::vector{order[1]});
  EXPECT_EQ(s.deficit(order[1]), 8800.0f);
  EXPECT_EQ(s.deficit(order[0]), 10000.0f);
  EXPECT_EQ(s.cursor(), 1u);
  // Next: the first channel reaches 20,000 and pays.
  EXPECT_EQ(ids(s.select_channels(table, 1400, b::MODE_SPEED)), std::vector{order[0]});
  EXPECT_EQ(s.deficit(order[0]), 8800.0f);
}

// With one usable channel there is nothing to choose between, so it is sent on at every size up to
// 65,000 bytes, and the cursor and credit stay at zero.
TEST(PacketScheduler, OneChannelOrNoCreditStillSends) {
  // A lone channel is chosen whether its credit covers the datagram or not (fallback).
  auto lone = table_of({{1, b::CHANNEL_ACTIVE, 0, 0, 1.0f}});
  b::PacketScheduler s;
  for (std::size_t len : {10u, 1400u, 65000u}) {
    EXPECT_EQ(ids(s.select_channels(lone, len, b::MODE_SPEED)), std::vector<std::uint16_t>{1});
    EXPECT_EQ(s.cursor(), 0u);
  }
  EXPECT_EQ(s.deficit(1), 0.0f);

  // A channel with total loss earns nothing: with a healthy peer it is never chosen by credit.
  auto table = table_of({{1, b::CHANNEL_ACTIVE, 1'000'000, 0, 1.0f}, {2, b::CHANNEL_ACTIVE, 1'000'000}});
  std::map<std::uint16_t, int> picks;
  // The scheduler s is reused from the lone-channel check. Channel 1's total loss gives it no
  // credit, so all 1,000 picks go to channel 2.
  for (int i = 0; i < 1000; ++i) ++picks[s.select_channels(table, 1400, b::MODE_SPEED).front()->id];
  EXPECT_EQ(picks[1], 0);
  EXPECT_EQ(picks[2], 1000);
}

// Each case makes 30,000 Speed picks and compares each channel's share of the bytes with its
// weight divided by the sum of all the weights. The cases vary throughput, srtt, loss, state and
// datagram size.
TEST(PacketScheduler, SpeedSharesFollowTheWeights) {
  struct Case {
    const char* what;
    std::vector<Link> links;
    std::size_t size;  // datagram bytes
  };
  const Case cases[] = {
      {"50 and 30 Mbit/s", {{1, b::CHANNEL_ACTIVE, 50'000'000, 20000}, {2, b::CHANNEL_ACTIVE, 30'000'000, 20000}}, 1400},
      {"rtt and loss count",
       {{1, b::CHANNEL_ACTIVE, 100'000'000, 10000},
        {2, b::CHANNEL_INITIALIZING, 40'000'000, 60000, 0.1f},
        {3, b::CHANNEL_ACTIVE, 20'000'000, 5000}},
       600},
      {"small datagrams", {{1, b::CHANNEL_ACTIVE, 8'000'000, 30000}, {2, b::CHANNEL_ACTIVE, 2'000'000, 30000}}, 80},
      {"weights under one datagram per look", {{1, b::CHANNEL_ACTIVE, 0, 0}, {2, b::CHANNEL_ACTIVE, 0, 100000}}, 1400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = table_of(c.links);
    float total_weight = 0;
    // Every channel in these cases is Active or Initializing, so the sum over the whole table
    // equals the sum over the usable channels.
    for (const auto& [id, ch] : table.channels) total_weight += b::PacketScheduler::weight(ch);
    b::PacketScheduler s;
    std::map<std::uint16_t, double> bytes;
    double total_bytes = 0;
    for (int i = 0; i < 30000; ++i) {
      const std::size_t len = c.size;
      const auto chosen = s.select_channels(table, len, b::MODE_SPEED);
      ASSERT_EQ(chosen.size(), 1u);
      bytes[chosen.front()->id] += len;
      total_bytes += len;
      // Credit must never build past two datagrams in bits. For 1,400 bytes that limit is 2 × 8 ×
      // 1,400 = 22,400.
      for (const auto& [id, ch] : table.channels) ASSERT_LE(s.deficit(id), 2 * 8 * c.size);
    }
    for (const auto& [id, ch] : table.channels) {
      const double want = b::PacketScheduler::weight(ch) / total_weight;
      EXPECT_NEAR(bytes[id] / total_bytes, want, 0.01) << "channel " << id;
    }
  }
}
