/*
 * Picks the channels for one outgoing datagram from the usable channels in table order. Redundant
 * mode uses all of them. Quality mode sends datagrams under QUALITY_SMALL_BYTES on the lowest-srtt
 * channel. Every other case picks one channel by deficit round robin, where each channel's credit
 * comes from weight and deficits_ and cursor_ carry over between calls.
 */
#include "tunnel/bonding/scheduler.hpp"

#include <algorithm>

namespace corvane::tunnel::bonding {

float PacketScheduler::weight(const Channel& channel) {
  // For example, 10 Mbps, loss 0.1 and srtt 50000 give 1e7 × 0.9 / 1.5 = 6e6; each 100 ms of srtt
  // adds 1 to the divisor.
  const float throughput = std::max(static_cast<float>(channel.throughput_bps), MIN_THROUGHPUT_BPS);
  const float rtt_factor = static_cast<float>(channel.srtt_us) / 100000.0f + 1.0f;
  return throughput * (1.0f - channel.loss) / rtt_factor;
}

float PacketScheduler::deficit(std::uint16_t channel_id) const {
  auto it = deficits_.find(channel_id);
  return it == deficits_.end() ? 0.0f : it->second;
}

std::vector<const Channel*> PacketScheduler::select_channels(const ChannelManager& table, std::size_t length,
                                                             std::uint8_t mode) {
  std::vector<const Channel*> out;
  select_channels(table, length, mode, out);
  return out;
}

void PacketScheduler::select_channels(const ChannelManager& table, std::size_t length, std::uint8_t mode,
                                      std::vector<const Channel*>& out) {
  out.clear();
  for (const auto& [id, channel] : table.channels)
    if (channel_usable(channel.state)) out.push_back(&channel);
  if (out.empty()) return;

  if (mode == MODE_REDUNDANT) return;
  if (mode == MODE_QUALITY && length < QUALITY_SMALL_BYTES) {
    const Channel* best = out.front();
    for (const Channel* c : out)
      if (c->srtt_us < best->srtt_us) best = c;
    out.assign(1, best);
    return;
  }
  const Channel* chosen = dwrr_select(out, length);
  out.assign(1, chosen);
}

const Channel* PacketScheduler::dwrr_select(const std::vector<const Channel*>& usable, std::size_t length) {
  const std::size_t n = usable.size();
  weights_.clear();
  float largest = 0.0f;
  for (const Channel* c : usable) {
    weights_.push_back(weight(*c));
    largest = std::max(largest, weights_.back());
    // A channel seen for the first time starts with no credit; known channels keep theirs.
    deficits_.try_emplace(c->id, 0.0f);
  }
  const float quantum = static_cast<float>(length) * 8.0f;
  // Weight over largest first, so the largest channel's credit is exactly one quantum.
  const bool scaled = largest > quantum;
  max_quantum_ = std::max(max_quantum_, quantum);
  // Capping credit at twice the largest quantum seen limits how far a passed-over channel can run
  // ahead.
  const float cap = 2.0f * max_quantum_;

  for (std::size_t step = 0; step < 2 * n; ++step) {
    cursor_ = (cursor_ + 1) % n;
    float& deficit = deficits_[usable[cursor_]->id];
    // For example, with weights 6e6 and 3e6 and a 1500-byte datagram (quantum 12000), the credits
    // are 12000 and 6000, so the second channel is picked on every other visit.
    const float credit = scaled ? weights_[cursor_] / largest * quantum : weights_[cursor_];
    deficit = std::min(deficit + credit, cap);
    if (deficit >= quantum) {
      deficit -= quantum;
      return usable[cursor_];
    }
  }
  // After 2n visits without enough credit, the next channel in turn is taken anyway.
  cursor_ = (cursor_ + 1) % n;
  return usable[cursor_];
}

}  // namespace corvane::tunnel::bonding
