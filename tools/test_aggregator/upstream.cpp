// Client to WireGuard server: announces, sessions, checking, deduplication and ordering.
#include "test_aggregator/aggregator_impl.hpp"

namespace corvane::test_aggregator {

ChannelRec* Aggregator::Impl::channel_at(const sockaddr_in& from, Session** session) {
  // The address index alone is not trusted; the channel must still exist in its session. *session
  // is written only on success.
  auto it = by_addr.find(address_key(from));
  if (it == by_addr.end()) return nullptr;
  auto ch = it->second.session->channels.find(it->second.id);
  if (ch == it->second.session->channels.end()) return nullptr;
  *session = it->second.session;
  return &ch->second;
}

// The channel a datagram from `from` belongs to, marked as heard; none (and counted) for an
// unannounced source or a blackholed channel.
ChannelRec* Aggregator::Impl::heard_from(const sockaddr_in& from, Clock::time_point now, Session** session) {
  ChannelRec* ch = channel_at(from, session);
  if (!ch) {
    ++unannounced;
    return nullptr;
  }
  // A blackholed channel is not marked heard, so it falls out of the live window and stops
  // receiving downstream traffic too.
  if (faults.blackhole(ch->id)) {
    ++ch->c.fault_drops;
    return nullptr;
  }
  ch->last_heard = now;
  return ch;
}

// When a channel of `s` was last heard (its creation while none was).
Clock::time_point Aggregator::Impl::last_activity(const Session& s) const {
  auto t = s.created;
  for (const auto& [id, ch] : s.channels) t = std::max(t, ch.last_heard);
  return t;
}

void Aggregator::Impl::close_session(std::map<rc::SessionToken, std::unique_ptr<Session>>::iterator it) {
  // The raw pointer is taken first because sessions.erase destroys the Session. Indexes are
  // cleaned before that, so none dangles.
  Session* s = it->second.get();
  epoll_ctl(epfd, EPOLL_CTL_DEL, s->wg_fd, nullptr);
  close(s->wg_fd);
  by_wg_fd.erase(s->wg_fd);
  std::erase_if(by_addr, [s](const auto& entry) { return entry.second.session == s; });
  // A source's count is removed at zero, so sessions_of_source only holds sources that still have
  // sessions.
  if (auto src = sessions_of_source.find(s->source); src != sessions_of_source.end() && --src->second == 0)
    sessions_of_source.erase(src);
  sessions.erase(it);
}

void Aggregator::Impl::expire_idle_sessions(Clock::time_point now) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    // The successor is taken before close_session erases the current entry, which would invalidate
    // `it`.
    auto next = std::next(it);
    if (now - last_activity(*it->second) > cfg.session_idle) {
      fprintf(stderr, "test_aggregator: session %s forgotten (idle)\n", token_hex(it->first).c_str());
      ++sessions_expired;
      close_session(it);
    }
    it = next;
  }
}

Session* Aggregator::Impl::session_for(const rc::SessionToken& token, const sockaddr_in& from, Clock::time_point now) {
  // A known token is returned without checking any limit. Only opening a new session counts
  // against them.
  auto it = sessions.find(token);
  if (it != sessions.end()) return it->second.get();
  // The source is the IPv4 address alone, ports ignored, so all clients behind one address share
  // the per-source limit.
  const std::uint32_t source = ntohl(from.sin_addr.s_addr);
  const auto full = [&] {
    const auto of_source = sessions_of_source.find(source);
    return sessions.size() >= cfg.max_sessions ||
           (of_source != sessions_of_source.end() && of_source->second >= cfg.max_sessions_per_source);
  };
  // When full, idle sessions are expired once and the limit is checked again. With
  // --max-sessions-per-source 2 and two sessions from one address, a third token is refused unless
  // one of them has gone idle.
  if (full()) expire_idle_sessions(now);
  if (full()) {
    ++sessions_refused;
    return nullptr;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "test_aggregator: %s\n", errors::os_error_text("session socket", errno).c_str());
    return nullptr;
  }
  enlarge_buffers(fd);
  // Each session has its own connected socket, so WireGuard's replies arrive on a descriptor that
  // by_wg_fd maps back to the session.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&cfg.wireguard), sizeof cfg.wireguard) != 0) {
    fprintf(stderr, "test_aggregator: %s\n", errors::os_error_text("connect to WireGuard", errno).c_str());
    close(fd);
    return nullptr;
  }
  auto s = std::make_unique<Session>(token, cfg.reorder_timeout_ms, cfg.policy);
  s->wg_fd = fd;
  s->next_seq = cfg.seq_start;
  s->source = source;
  s->created = now;
  // Starting the order at creation makes channels announced from now on live.
  s->order_started = now;
  ++sessions_of_source[source];
  auto* raw = s.get();
  sessions.emplace(token, std::move(s));
  by_wg_fd[fd] = raw;
  watch(fd);
  fprintf(stderr, "test_aggregator: session %s opened\n", token_hex(token).c_str());
  return raw;
}

void Aggregator::Impl::on_announce(const sockaddr_in& from, const rc::ChannelAnnounce& a, Clock::time_point now) {
  // Blackholed announces are dropped before session_for, so blackholing the only channel also
  // keeps a new session from opening.
  if (faults.blackhole(a.channel.id)) {
    ++blackholed_announces;
    return;
  }
  Session* s = session_for(a.session_token, from, now);
  if (!s) return;
  auto key = address_key(from);
  // The address belonged to another channel: that socket now speaks for this one.
  if (auto it = by_addr.find(key); it != by_addr.end()) {
    // The same session and id announcing again from its own address keeps its entry; it is
    // refreshed below.
    if (it->second.session != s || it->second.id != a.channel.id) {
      it->second.session->channels.erase(it->second.id);
      by_addr.erase(it);
    }
  }
  auto [it, added] = s->channels.try_emplace(a.channel.id);
  ChannelRec& ch = it->second;
  // A known id from a new address loses its old address entry, so datagrams still arriving there
  // become unannounced.
  if (!added && address_key(ch.addr) != key) {
    by_addr.erase(address_key(ch.addr));
    fprintf(stderr, "test_aggregator: channel %u moved from %s to %s\n", a.channel.id,
            address_text(ch.addr).c_str(), address_text(from).c_str());
    // A client keeps a channel on one socket for the channel's life, so a known id announced
    // from a new socket is a client that started again on this session (or its address was
    // rewritten on the way); either way its numbering owes nothing to what the old sockets
    // sent. Its other channels move right after this one; having been silent since, they
    // belong to the same start and leave the fresh ordering alone.
    if (ch.last_heard > s->order_started) restart_order(*s, now);
  }
  if (added)
    fprintf(stderr, "test_aggregator: channel %u (%s) at %s\n", a.channel.id, a.channel.name.c_str(),
            address_text(from).c_str());
  ch.id = a.channel.id;
  ch.name = a.channel.name;
  ch.type = a.channel.interface_type;
  ch.addr = from;
  // Hearing the channel now, at or after order_started, makes it live at once.
  ch.last_heard = now;
  ++ch.c.rx_announces;
  // The index is written last, after any stale entry for this channel or address was erased above.
  by_addr[key] = Where{s, a.channel.id};
}

void Aggregator::Impl::on_datagram(const sockaddr_in& from, std::span<const std::uint8_t> bytes, Clock::time_point now) {
  auto parsed = rc::BondingHeader::read_from(bytes);
  if (!std::holds_alternative<rc::BondingHeader>(parsed)) {
    ++malformed;
    return;
  }
  const auto& h = std::get<rc::BondingHeader>(parsed);
  // Bytes beyond payload_len are ignored; a datagram shorter than its header claims is counted and
  // dropped.
  if (bytes.size() < rc::HEADER_SIZE + h.payload_len) {
    ++bad_length;
    return;
  }
  auto payload = bytes.subspan(rc::HEADER_SIZE, h.payload_len);
  if (h.is_control()) {
    auto msg = rc::decode(payload);
    if (!msg) {
      ++malformed;
      return;
    }
    // Announces are the only control message accepted from an unknown address; every other message
    // must come from an announced channel.
    if (auto* a = std::get_if<rc::ChannelAnnounce>(&*msg)) {
      on_announce(from, *a, now);
      return;
    }
    Session* s = nullptr;
    ChannelRec* ch = heard_from(from, now, &s);
    if (!ch) return;
    if (auto* ping = std::get_if<rc::Ping>(&*msg)) {
      ++ch->c.rx_pings;
      if (!faults.answers(ch->id)) return;
      // The pong echoes the ping's timestamp and goes through send_down, so delay lanes apply to
      // pongs as well.
      rc::Pong pong{ping->channel_id, 0, ping->timestamp_us};
      auto out = rc::control_datagram(h.channel_id, pong);
      ++ch->c.tx_pongs;
      send_down(ch->addr, std::move(out), now);
      return;
    }
    ++other_control;
    return;
  }
  Session* s = nullptr;
  ChannelRec* ch = heard_from(from, now, &s);
  if (!ch) return;
  ++ch->c.rx_data;
  ch->c.rx_bytes += bytes.size();
  // Copies are counted but forwarded to the reorder buffer like any datagram; the buffer's own
  // duplicate handling decides what is released.
  if (h.kind & rc::KIND_DUPLICATE) ++ch->c.rx_copies;
  auto released = s->reorder.insert(h.sequence, payload, now);
  deliver(*s, std::move(released));
}

void Aggregator::Impl::restart_order(Session& s, Clock::time_point now) {
  // Payloads held under the old numbering are released first, then the slot table is cleared, so
  // the new numbering from 0 is not counted as redelivery.
  deliver(s, s.reorder.restart(now));
  std::fill(s.forwarded_valid.begin(), s.forwarded_valid.end(), false);
  s.order_started = now;
  fprintf(stderr, "test_aggregator: session %s: upstream order starts afresh\n", token_hex(s.token).c_str());
}

void Aggregator::Impl::deliver(Session& s, std::vector<Released> released) {
  for (auto& r : released) {
    // The 65536 slots are indexed by the low 16 bits. Sequence 70000 uses slot 4464, and a later
    // 4464 overwrites it without counting, so only repeats within that distance are detected.
    auto slot = r.sequence & 0xFFFF;
    if (s.forwarded_valid[slot] && s.forwarded_seq[slot] == r.sequence) ++s.redelivered;
    s.forwarded_valid[slot] = true;
    s.forwarded_seq[slot] = r.sequence;
    // No destination is given because the session's socket is connected to WireGuard.
    s.to_wg_batch.add(std::move(r.payload), nullptr);
    ++s.to_wg;
  }
}

void Aggregator::Impl::receive_clients(Clock::time_point now) {
  for (int round = 0; round < 8; ++round) {
    int n = receive(udp_fd);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      std::span<const std::uint8_t> d(rbuf.data() + i * kMaxDatagram, rmsgs[i].msg_len);
      const auto& from = raddr[i];
      if (auto* lane = lane_for(from)) {
        // The datagram is copied because rbuf is overwritten by the next receive. A delayed
        // datagram skips on_datagram here.
        lane->up.push_back(Pending{now + lane->rule.delay, from, {d.begin(), d.end()}});
        continue;
      }
      on_datagram(from, d, now);
    }
    if (n < static_cast<int>(kBatch)) return;
  }
}

int Aggregator::Impl::receive(int fd) {
  // Every header is rebuilt before each call because recvmmsg overwrites msg_namelen and msg_len.
  for (std::size_t i = 0; i < kBatch; ++i) {
    riov[i] = {rbuf.data() + i * kMaxDatagram, kMaxDatagram};
    rmsgs[i] = {};
    rmsgs[i].msg_hdr.msg_iov = &riov[i];
    rmsgs[i].msg_hdr.msg_iovlen = 1;
    rmsgs[i].msg_hdr.msg_name = &raddr[i];
    rmsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  int n;
  // Retries on EINTR. It returns the number of datagrams, or -1 with errno set, typically EAGAIN
  // once the socket is empty.
  do n = recvmmsg(fd, rmsgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace corvane::test_aggregator
