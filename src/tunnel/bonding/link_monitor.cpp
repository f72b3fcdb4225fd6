/*
 * Keeps each bonded channel's health and timing current. tick walks the channel table once: it
 * samples each channel's send rate, turns an unanswered tick into a miss that can degrade or fail
 * the channel, and builds the pings to send, recording each ping's timestamp and monotonic send
 * time in sent_. handle_pong matches an echoed timestamp against that record and feeds the round
 * trip into srtt and rttvar. It then clears the miss counters, may recover the channel, and
 * recomputes the reorder wait from the spread of the Active channels' srtt.
 */
#include "tunnel/bonding/link_monitor.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "log/log.hpp"

namespace corvane::tunnel::bonding {

namespace {

constexpr const char* kTarget = "tunnel::bonding";
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Clamps a 64-bit intermediate to the 32-bit srtt and rttvar fields instead of letting the cast
// wrap.
std::uint32_t saturate_u32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, U32_MAX)); }

void log_state(log::Level level, const Channel& c, std::string_view what) {
  if (!log::enabled(level, kTarget)) return;
  log::emit(level, kTarget, fmt::format("Bonding: Channel {} ({}) {}", c.id, c.name, what));
}

void sample_throughput(Channel& c, Instant now) {
  const std::chrono::duration<double> elapsed = now - c.last_sample;
  // A shorter window leaves the byte count untouched, so those bytes go into the next sample.
  if (elapsed.count() < 0.5) return;
  const double bps = static_cast<double>(c.bytes_since_sample.take()) * 8.0 / elapsed.count();
  // A rate too large for 64 bits saturates to the maximum instead of converting out of range.
  c.throughput_bps = bps >= 18446744073709549568.0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(bps);
  c.last_sample = now;
}

void count_miss(Channel& c) {
  if (c.pings_outstanding < std::numeric_limits<std::uint32_t>::max()) ++c.pings_outstanding;
  // The first tick after a pong only marks the ping outstanding; the count reaches 2 only after a
  // whole tick without a pong, which is the first miss.
  if (c.pings_outstanding < 2) return;
  // Moves loss a fifth of the way toward 1: from 0, three misses give 0.2, 0.36 and 0.488.
  c.loss = c.loss * 0.8f + 0.2f;
  if (c.misses < std::numeric_limits<std::uint32_t>::max()) ++c.misses;
  c.successes = 0;
  // Disabled and already Failed channels are left out; the else branch degrades only an Active
  // channel.
  const bool may_fail = c.state == CHANNEL_INITIALIZING || c.state == CHANNEL_ACTIVE || c.state == CHANNEL_DEGRADED;
  if (c.misses >= LinkMonitor::MISSES_TO_FAIL && may_fail) {
    log_state(log::Level::warn, c, "marked FAILED");
    c.state = CHANNEL_FAILED;
  } else if (c.misses >= LinkMonitor::MISSES_TO_DEGRADE && c.state == CHANNEL_ACTIVE) {
    log_state(log::Level::warn, c, "marked DEGRADED");
    c.state = CHANNEL_DEGRADED;
  }
}

}  // namespace

std::uint32_t wall_clock_us(std::chrono::system_clock::time_point now) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  return us < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(us));
}

std::vector<PingJob> LinkMonitor::tick(ChannelManager& table, Instant now, std::uint32_t wall_us) {
  const bool even_second = (wall_us / 1'000'000) % 2 == 0;
  std::vector<PingJob> jobs;
  jobs.reserve(table.channels.size());

  // Forget the pings of channels that left the table.
  std::erase_if(sent_, [&](const auto& entry) { return !table.channels.contains(entry.first); });

  for (auto& [id, c] : table.channels) {
    sample_throughput(c, now);
    // A Failed channel is pinged in even seconds only; a tick without its ping is no miss.
    if (c.state == CHANNEL_FAILED && !even_second) continue;
    count_miss(c);
    // Checked again because count_miss may have just failed the channel on an odd second; it then
    // gets no ping until an even second.
    if (c.state == CHANNEL_FAILED && !even_second) continue;

    const relay_common::Ping ping{c.id, wall_us};
    PingJob job;
    job.channel_id = c.id;
    job.announce_first =
        c.state == CHANNEL_INITIALIZING || c.state == CHANNEL_DEGRADED || c.state == CHANNEL_FAILED;
    job.packet = relay_common::control_datagram(c.id, ping);
    jobs.push_back(std::move(job));

    auto& sent = sent_[c.id];
    // A new ping with the same timestamp as a remembered one replaces it, so a pong never matches
    // the older send time.
    std::erase_if(sent, [&](const SentPing& p) { return p.timestamp_us == wall_us; });
    // Keeps at most PINGS_REMEMBERED pings per channel by dropping the oldest.
    if (sent.size() >= PINGS_REMEMBERED) sent.pop_front();
    sent.push_back({wall_us, now});
  }
  return jobs;
}

std::optional<std::uint64_t> LinkMonitor::handle_pong(ChannelManager& table, std::uint16_t channel_id,
                                                      std::uint32_t echo_timestamp_us, Instant now) {
  auto pings = sent_.find(channel_id);
  Channel* c = table.find(channel_id);
  if (pings == sent_.end() || c == nullptr) return std::nullopt;
  auto match = std::find_if(pings->second.begin(), pings->second.end(),
                            [&](const SentPing& p) { return p.timestamp_us == echo_timestamp_us; });
  if (match == pings->second.end()) return std::nullopt;
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - match->sent).count();
  // Each remembered ping is used once, so a duplicated pong finds no match the second time.
  pings->second.erase(match);
  const std::uint64_t rtt = waited < 0 ? 0 : static_cast<std::uint64_t>(waited);

  // rttvar is updated first because it needs the old srtt. For example, with srtt 40000, rttvar
  // 10000 and rtt 60000: diff is 20000, rttvar becomes (30000 + 20000) / 4 = 12500 and srtt
  // becomes (280000 + 60000) / 8 = 42500.
  if (c->srtt_us != 0) {
    const std::uint64_t srtt = c->srtt_us;
    const std::uint64_t diff = srtt > rtt ? srtt - rtt : rtt - srtt;
    c->rttvar_us = saturate_u32((3 * std::uint64_t{c->rttvar_us} + std::min(diff, U32_MAX * 4)) / 4);
    c->srtt_us = saturate_u32((7 * srtt + std::min(rtt, U32_MAX * 8)) / 8);
  } else {
    c->rttvar_us = saturate_u32(rtt / 2);
    c->srtt_us = saturate_u32(rtt);
  }
  c->loss *= 0.8f;
  if (c->successes < std::numeric_limits<std::uint32_t>::max()) ++c->successes;
  c->pings_outstanding = 0;
  c->misses = 0;
  // Below three consecutive successes only Initializing moves to Active, silently; the third
  // consecutive pong also recovers Degraded or Failed channels.
  if (c->successes < SUCCESSES_TO_RECOVER) {
    if (c->state == CHANNEL_INITIALIZING) c->state = CHANNEL_ACTIVE;
  } else if (c->state == CHANNEL_INITIALIZING || c->state == CHANNEL_DEGRADED || c->state == CHANNEL_FAILED) {
    log_state(log::Level::info, *c, "RECOVERED to Active");
    c->state = CHANNEL_ACTIVE;
  }
  return reorder_timeout_ms(table);
}

std::optional<std::uint64_t> LinkMonitor::reorder_timeout_ms(const ChannelManager& table) {
  std::size_t active = 0;
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  for (const auto& [id, c] : table.channels) {
    if (c.state != CHANNEL_ACTIVE) continue;
    ++active;
    lo = std::min(lo, c.srtt_us);
    hi = std::max(hi, c.srtt_us);
  }
  if (active < 2) return std::nullopt;
  // srtt is in microseconds, so dividing by 2000 gives half the spread in milliseconds. For
  // example, srtt values of 20000 and 80000 give 60000 / 2000 = 30, plus 5 = 35 ms; the result
  // never exceeds 100 ms.
  return std::min<std::uint64_t>((hi - lo) / 2000, 95) + 5;
}

}  // namespace corvane::tunnel::bonding
