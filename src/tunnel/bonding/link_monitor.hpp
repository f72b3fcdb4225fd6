// Keeps every bonded channel's measurements current and moves channels between Initializing,
// Active, Degraded and Failed: pings each channel twice a second, turns each pong into a
// round-trip sample, counts unanswered pings as misses and samples each channel's send rate.
//
// Pure logic: no I/O and no clock of its own. The caller passes the monotonic time (`now`,
// for throughput and round-trip times) and, for a tick, the wall-clock microseconds that go
// into the ping's timestamp (`wall_clock_us`). How the bonding layer drives it:
//   - every TICK_INTERVAL (the first at once): take the channel table's write lock, call
//     `tick(table, now, wall_clock_us(system_clock::now()))`, release the lock, then send each
//     returned `PingJob` on its channel's socket (for a job with `announce_first`, the
//     channel's announce datagram goes out just before its ping). A send that fails is simply
//     not answered: a later tick counts the miss.
//   - every pong received: take the write lock, call `handle_pong(table, header.channel_id,
//     pong.echo_timestamp_us, now)`, release the lock; if it returns a wait limit, set the
//     reorder buffer's timeout to it (under the buffer's own lock, never both locks at once).
// The monitor remembers the send times of the last PINGS_REMEMBERED pings of each channel; that
// memory is guarded by the same write lock, so call both operations under it.
//
// Per tick and channel, in table order:
//   1. Throughput: once 0.5 s or more has passed since `last_sample`, `throughput_bps` =
//      bytes counted since then x 8 / seconds elapsed, and the count restarts.
//   2. Misses: a Failed channel is pinged only on ticks whose wall-clock second is even; a tick
//      that does not ping it counts nothing for it (so a Failed link that answers again can collect
//      three pongs in a row and recover). On every other tick `pings_outstanding` grows; from
//      2 on (a whole tick without a pong) it is a miss: loss = loss x 0.8 + 0.2, `misses` + 1,
//      `successes` = 0; 5 misses in a row make an Initializing, Active or Degraded channel
//      Failed, 2 an Active channel Degraded ("Bonding: Channel {} ({}) marked FAILED" /
//      "... marked DEGRADED", warn).
//   3. A ping (`Ping` with the channel id and the wall-clock timestamp, in a control datagram)
//      unless the channel is Failed and the second is odd.
// Per pong (the header's channel id and the echoed timestamp):
//   - a pong whose timestamp matches none of the channel's remembered pings is ignored (a stray,
//     a duplicate or one for a replaced channel); a match is used once;
//   - the sample is the monotonic time since that ping was sent; srtt/rttvar follow the usual
//     smoothing (rttvar = (3 rttvar + |srtt - rtt|) / 4, then srtt = (7 srtt + rtt) / 8; from
//     srtt 0: rttvar = rtt / 2, srtt = rtt), in 64-bit arithmetic saturated to 32 bits;
//   - loss x 0.8, `successes` + 1, misses and `pings_outstanding` back to 0; the first pong
//     makes an Initializing channel Active; the third in a row makes an Initializing, Degraded
//     or Failed channel Active ("Bonding: Channel {} ({}) RECOVERED to Active", info);
//   - with two or more Active channels the result is the reorder wait limit:
//     5 ms + min(95, (largest srtt - smallest srtt) / 2000) ms; otherwise none.
// Disabled channels are pinged and measured like the others, but only the user's switch moves
// a channel into or out of Disabled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tunnel/bonding/channels.hpp"
#include "tunnel/bonding/reorder_buffer.hpp"

namespace corvane::tunnel::bonding {

// Microseconds since the Unix epoch modulo 2^32, as the ping's timestamp carries them; 0 for a
// time before the epoch.
std::uint32_t wall_clock_us(std::chrono::system_clock::time_point now);

struct PingJob {
  std::uint16_t channel_id = 0;
  // Initializing, Degraded or Failed when the ping was built: the aggregator may not know the
  // channel (a lost announce, a restarted aggregator), so announce it again first.
  bool announce_first = false;
  std::vector<std::uint8_t> packet;  // header and encoded Ping
};

class LinkMonitor {
 public:
  static constexpr std::chrono::milliseconds TICK_INTERVAL{500};
  static constexpr std::size_t PINGS_REMEMBERED = 16;
  static constexpr std::uint32_t MISSES_TO_DEGRADE = 2;
  static constexpr std::uint32_t MISSES_TO_FAIL = 5;
  static constexpr std::uint32_t SUCCESSES_TO_RECOVER = 3;

  // One tick over the whole table; returns the pings to send, in table order.
  std::vector<PingJob> tick(ChannelManager& table, Instant now, std::uint32_t wall_clock_us);

  // One pong; returns the new reorder wait limit in milliseconds, if there is one.
  std::optional<std::uint64_t> handle_pong(ChannelManager& table, std::uint16_t channel_id,
                                           std::uint32_t echo_timestamp_us, Instant now);

  // The wait limit for the table's Active channels (none with fewer than two).
  static std::optional<std::uint64_t> reorder_timeout_ms(const ChannelManager& table);

 private:
  struct SentPing {
    std::uint32_t timestamp_us;
    Instant sent;
  };
  std::unordered_map<std::uint16_t, std::deque<SentPing>> sent_;
};

}  // namespace corvane::tunnel::bonding
