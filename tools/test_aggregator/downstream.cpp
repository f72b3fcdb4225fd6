// WireGuard server to client: delay lanes, the distribution over live channels, sending.
#include "test_aggregator/aggregator_impl.hpp"

namespace corvane::test_aggregator {

DelayLane* Aggregator::Impl::lane_for(const sockaddr_in& a) {
  // The longest matching prefix decides, so a /32 can override its subnet.
  DelayLane* best = nullptr;
  for (auto& l : lanes)
    if (l.matches(a) && (!best || l.rule.prefix > best->rule.prefix)) best = &l;
  return best && best->rule.delay.count() > 0 ? best : nullptr;
}

void Aggregator::Impl::set_delay(const DelayRule& rule) {
  // Updating in place keeps datagrams already queued in the lane's up and down queues.
  for (auto& l : lanes)
    if (l.rule.net == rule.net && l.rule.prefix == rule.prefix) {
      l.rule.delay = rule.delay;
      return;
    }
  lanes.push_back(DelayLane{rule, {}, {}});
}

void Aggregator::Impl::send_down(const sockaddr_in& to, std::vector<std::uint8_t> bytes, Clock::time_point now) {
  // Delayed datagrams are queued with a due time of now plus the lane's delay. Otherwise they join
  // the to_clients batch with their destination.
  if (auto* lane = lane_for(to)) {
    lane->down.push_back(Pending{now + lane->rule.delay, to, std::move(bytes)});
    return;
  }
  to_clients.add(std::move(bytes), &to);
}

// Heard within the live window, and since the upstream ordering last started afresh: the
// channels of a client that started again which it has not announced (yet) belong to the old
// process and carry nothing down.
bool Aggregator::Impl::live(const Session& s, const ChannelRec& ch, Clock::time_point now) const {
  return now - ch.last_heard <= cfg.live_window && ch.last_heard >= s.order_started;
}

// Ids are returned in the channel map's order, which is the order the distributor's round-robin
// cursor and weighted credits index.
std::vector<std::uint16_t> Aggregator::Impl::live_channels(Session& s, Clock::time_point now) {
  std::vector<std::uint16_t> ids;
  for (auto& [id, ch] : s.channels)
    if (live(s, ch, now)) ids.push_back(id);
  return ids;
}

void Aggregator::Impl::flush_held(Session& s, Clock::time_point now) {
  // Held datagrams go through send_down, so delay lanes still apply to them.
  for (auto& h : s.held) send_down(h.to, std::move(h.bytes), now);
  s.held.clear();
}

void Aggregator::Impl::on_wireguard(Session& s, std::span<const std::uint8_t> payload, Clock::time_point now) {
  ++s.from_wg;
  // The 16-bit payload_len field cannot describe a larger payload. Such a datagram is dropped
  // before it consumes a sequence number.
  if (payload.size() > 0xFFFF) return;
  // The sequence is consumed even when no channel is live or a fault drops the datagram, so the
  // client sees a gap.
  auto seq = s.next_seq++;
  auto targets = s.distributor.pick(live_channels(s, now));
  if (targets.empty()) {
    ++s.no_channel;
    return;
  }
  auto& first = s.channels.at(targets.front());
  // A drop discards the whole datagram, copies included. It is counted only on the first target.
  if (faults.drop_every && ++s.drop_count % faults.drop_every == 0) {
    ++first.c.fault_drops;
    return;
  }
  bool dup = faults.duplicate_every && ++s.duplicate_count % faults.duplicate_every == 0;
  // The swap counter advances only while swapping is on. A period that lands while a datagram is
  // already held is skipped. The held datagram goes out right after the next one sent, so with
  // "swap 2" datagram 3 arrives before datagram 2.
  bool hold = faults.swap_every && ++s.swap_count % faults.swap_every == 0 && s.held.empty();
  std::vector<Held> out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto& ch = s.channels.at(targets[i]);
    rc::BondingHeader h;
    // Under the "all" policy only the first target carries KIND_DATA; the rest are marked as
    // duplicates of the same sequence.
    h.kind = i == 0 ? rc::KIND_DATA : rc::KIND_DUPLICATE;
    h.channel_id = ch.id;
    h.sequence = seq;
    h.payload_len = static_cast<std::uint16_t>(payload.size());
    std::vector<std::uint8_t> bytes(rc::HEADER_SIZE + payload.size());
    (void)h.write_to(bytes);
    std::copy(payload.begin(), payload.end(), bytes.begin() + rc::HEADER_SIZE);
    // The datagram is built and then skipped, so a blackholed channel counts a fault drop rather
    // than a transmission.
    if (faults.blackhole(ch.id)) {
      ++ch.c.fault_drops;
      continue;
    }
    ++ch.c.tx_data;
    ch.c.tx_bytes += bytes.size();
    if (i > 0) ++ch.c.tx_copies;
    // A duplicated datagram is queued twice back to back, once as a copy and once moved.
    if (dup) out.push_back(Held{ch.addr, bytes});
    out.push_back(Held{ch.addr, std::move(bytes)});
  }
  if (hold) {
    s.held = std::move(out);
    s.held_since = now;
    return;
  }
  for (auto& o : out) send_down(o.to, std::move(o.bytes), now);
  flush_held(s, now);
}

void Aggregator::Impl::receive_wireguard(Session& s, Clock::time_point now) {
  // At most 8 batches are taken per wakeup so one busy session cannot starve the other sockets. A
  // short batch means the socket is drained.
  for (int round = 0; round < 8; ++round) {
    int n = receive(s.wg_fd);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      std::span<const std::uint8_t> d(rbuf.data() + i * kMaxDatagram, rmsgs[i].msg_len);
      on_wireguard(s, d, now);
    }
    if (n < static_cast<int>(kBatch)) return;
  }
}

}  // namespace corvane::test_aggregator
