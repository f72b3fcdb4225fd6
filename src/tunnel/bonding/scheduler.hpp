// Chooses, for each outgoing datagram of a bonded tunnel, the channels it is sent on.
//
// Pure logic: no I/O, no lock, no clock. The bonding layer calls `select_channels` once per
// datagram while it holds the channel table's read lock and the scheduler's own mutex; the
// pointers it gets back point into the table and stay valid only while that read lock is held.
//
// Modes (the layer's mode byte; any other value counts as Speed):
//   0 Speed      one channel by deficit-weighted round robin over the usable channels;
//   1 Redundant  every usable channel, in table order (copies after the first go out marked
//                as duplicates: that is the layer's framing);
//   2 Quality    datagrams under 200 bytes: the usable channel with the lowest smoothed RTT
//                (the first among equals), without moving the round robin; 200 bytes or more:
//                as Speed.
// Usable means Initializing or Active (`channel_usable`); no usable channel gives an empty list.
//
// The round robin, for n usable channels and a datagram of L bytes (quantum Q = 8 L bits):
//   weight = max(throughput_bps, 10000) * (1 - loss) / (srtt_us / 100000 + 1)
//   credit = weight * min(1, Q / largest usable weight)
// At most 2n looks: the cursor advances, the channel there gains its credit (its deficit
// capped at 2Q), and the first channel whose deficit reaches Q is chosen and pays Q. If none
// does, the cursor advances once more and that channel is chosen without paying. Scaling the
// credit makes the largest weight earn exactly one datagram per look, so channels whose weights
// are far larger than a datagram still share in proportion to their weights, and the cap keeps
// a channel that is skipped for a while from hoarding credit. Deficits belong to a channel id
// and survive its being unusable for a while; the cursor is an index into the current list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tunnel/bonding/channels.hpp"

namespace corvane::tunnel::bonding {

inline constexpr std::uint8_t MODE_SPEED = 0;
inline constexpr std::uint8_t MODE_REDUNDANT = 1;
inline constexpr std::uint8_t MODE_QUALITY = 2;

class PacketScheduler {
 public:
  // Datagrams shorter than this go on the fastest link in Quality mode.
  static constexpr std::size_t QUALITY_SMALL_BYTES = 200;
  // The least capacity any channel is credited with, in bit/s.
  static constexpr float MIN_THROUGHPUT_BPS = 10000.0f;

  // Replaces `out` with the channels to send a datagram of `length` bytes (without the bonding
  // header) on, in sending order.
  void select_channels(const ChannelManager& table, std::size_t length, std::uint8_t mode,
                       std::vector<const Channel*>& out);

  // The same, returning the list.
  std::vector<const Channel*> select_channels(const ChannelManager& table, std::size_t length, std::uint8_t mode);

  // A channel's weight in bit/s, as the round robin credits it.
  static float weight(const Channel& channel);

  // For tests and diagnostics: a channel's credit in bits (0 when it never took part).
  float deficit(std::uint16_t channel_id) const;
  std::size_t cursor() const { return cursor_; }

 private:
  const Channel* dwrr_select(const std::vector<const Channel*>& usable, std::size_t length);

  std::unordered_map<std::uint16_t, float> deficits_;
  std::size_t cursor_ = 0;
  float max_quantum_ = 0;  // of the largest datagram so far: the deficit cap is two of these
  std::vector<float> weights_;  // scratch, reused per call
};

}  // namespace corvane::tunnel::bonding
