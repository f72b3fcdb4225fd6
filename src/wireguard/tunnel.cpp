/*
 * Implements the public Tunnel calls on top of Tunnel::Impl. Outgoing packets reserve a counter
 * under `mu` and are sealed under the session's send lock. Incoming datagrams are parsed first:
 * transport data is opened under the receive lock, while handshakes and cookies run under `mu`.
 * update_timers turns deadlines stored in Impl into retransmissions, rekeys, keepalives and key
 * wiping. Packets that find no usable session wait in Impl's queue, which encapsulate and
 * drain_queued empty oldest first.
 */
#include "wireguard/tunnel.hpp"

#include "wireguard/tunnel_impl.hpp"

namespace corvane::wireguard {

using namespace engine;

namespace {

// Timers use steady_clock, which clock adjustments do not move; wall time comes from system_clock.
class SystemClock final : public Clock {
 public:
  nanoseconds monotonic() const override {
    return std::chrono::duration_cast<nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  nanoseconds wall() const override {
    return std::chrono::duration_cast<nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // Built once, thread-safely, on first use; every tunnel configured without a clock shares this
  // instance.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::string_view to_string(WireGuardError e) {
  switch (e) {
    case WireGuardError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case WireGuardError::IncorrectPacketLength: return "IncorrectPacketLength";
    case WireGuardError::UnexpectedPacket: return "UnexpectedPacket";
    case WireGuardError::WrongIndex: return "WrongIndex";
    case WireGuardError::WrongKey: return "WrongKey";
    case WireGuardError::InvalidTai64nTimestamp: return "InvalidTai64nTimestamp";
    case WireGuardError::InvalidMac: return "InvalidMac";
    case WireGuardError::InvalidAeadTag: return "InvalidAeadTag";
    case WireGuardError::InvalidCounter: return "InvalidCounter";
    case WireGuardError::DuplicateCounter: return "DuplicateCounter";
    case WireGuardError::InvalidPacket: return "InvalidPacket";
    case WireGuardError::NoCurrentSession: return "NoCurrentSession";
    case WireGuardError::SessionExpired: return "SessionExpired";
    case WireGuardError::ConnectionExpired: return "ConnectionExpired";
    case WireGuardError::HandshakeFlood: return "HandshakeFlood";
    case WireGuardError::CryptoFailure: return "CryptoFailure";
  }
  // Reached only for a value outside the enumerators, e.g. one produced by a cast.
  return "Unknown";
}

std::string describe(const TunnResult& r) {
  switch (r.kind) {
    case TunnResult::Kind::Done: return "Done";
    case TunnResult::Kind::Error: return "Error(" + std::string(to_string(r.error)) + ")";
    case TunnResult::Kind::WriteToNetwork:
      return "WriteToNetwork(" + std::to_string(r.packet.size()) + " bytes)";
    case TunnResult::Kind::WriteToTunnelV4:
      return "WriteToTunnelV4(" + std::to_string(r.packet.size()) + " bytes)";
    case TunnResult::Kind::WriteToTunnelV6:
      return "WriteToTunnelV6(" + std::to_string(r.packet.size()) + " bytes)";
  }
  return "Unknown";
}


// The counter of the next packet on `s`, with the timer events of sending it. Under `mu`.
std::uint64_t Tunnel::Impl::reserve_send(Session& s, std::size_t plain, nanoseconds t) {
  // Post-increment under `mu`: the packet gets the current value, so two threads never receive the
  // same counter.
  const std::uint64_t counter = s.send_counter++;
  any_packet_sent(t);
  // Any send cancels a pending keepalive. Only a non-empty packet arms the no-reply timer and adds
  // to tx_bytes, so keepalives are not counted.
  if (plain > 0) {
    data_sent(t);
    tx_bytes += plain;
  }
  // Sets a wish that update_timers acts on: once 2^60 counters are used, or for the initiator once
  // the session is 120 s old.
  if (s.send_counter >= REKEY_AFTER_MESSAGES || (s.initiator && t - s.created >= REKEY_AFTER_TIME))
    want_handshake = true;
  return counter;
}

// Frames and seals one packet with a reserved counter. Needs only the session's send lock,
// which it takes; `dst` was checked to be large enough.
TunnResult Tunnel::Impl::seal(Session& s, std::uint64_t counter, std::span<const std::uint8_t> packet,
                       std::span<std::uint8_t> dst) {
  // Pads to a multiple of 16: 1 byte becomes 16, 1,401 becomes 1,408 and 0 stays 0, so a keepalive
  // is 16 + 0 + 16 = 32 bytes.
  const std::size_t body = padded(packet.size());
  const std::size_t total = DATA_HEADER_SIZE + body + AEAD_TAG_SIZE;
  std::uint8_t* m = dst.data();
  // The header goes into the caller's buffer, not the session, so it is written before the lock is
  // taken.
  put_u32_le(m, static_cast<std::uint32_t>(MessageType::TransportData));
  put_u32_le(m + 4, s.remote_index);
  put_u64_le(m + 8, counter);
  std::lock_guard g(s.send_mutex);
  // Passes the gap between the padded body and the packet (7 bytes for a 1,401-byte packet); the
  // output starts right after the header.
  if (!s.sender.seal(counter, packet, body - packet.size(), m + DATA_HEADER_SIZE))
    return TunnResult::err(WireGuardError::CryptoFailure);
  return TunnResult::network(dst.first(total));
}

// Under `mu`.
TunnResult Tunnel::Impl::encrypt(Session& s, std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                   nanoseconds t) {
  const std::size_t total = DATA_HEADER_SIZE + padded(packet.size()) + AEAD_TAG_SIZE;
  // Checked before a counter is reserved, so a short buffer uses up no counter.
  if (dst.size() < total) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  return seal(s, reserve_send(s, packet.size(), t), packet, dst);
}

TunnResult Tunnel::Impl::drain_one(std::span<std::uint8_t> dst, nanoseconds t) {
  if (queue.empty()) return TunnResult::done();
  // Without a usable session this returns Done, which ends the caller's drain loop; the packet
  // stays queued.
  Session* s = sendable(t);
  if (!s) return TunnResult::done();
  // Checked before the packet leaves the queue, so a short buffer loses nothing.
  if (dst.size() < DATA_HEADER_SIZE + padded(queue.front().size()) + AEAD_TAG_SIZE)
    return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  // Moved out first because pop_front destroys the element that encrypt still has to read.
  std::vector<std::uint8_t> packet = std::move(queue.front());
  queue.pop_front();
  return encrypt(*s, packet, dst, t);
}

void Tunnel::Impl::enqueue(std::span<const std::uint8_t> packet) {
  // With 128 held, the next packet evicts the oldest, so the newest traffic survives a long
  // outage.
  if (queue.size() >= MAX_QUEUED_PACKETS) queue.pop_front();
  queue.emplace_back(packet.begin(), packet.end());
}

std::shared_ptr<Session> Tunnel::Impl::session_for(std::uint32_t index) {
  // Returns the shared pointer so the session outlives the release of `mu` in handle_data.
  if (current && current->local_index == index) return current;
  if (previous && previous->local_index == index) return previous;
  if (next && next->local_index == index) return next;
  return nullptr;
}

// Takes `mu` itself, only around the session lookup and the bookkeeping after the packet
// authenticated; the decryption runs outside it.
TunnResult Tunnel::Impl::handle_data(const TransportDataView& v, std::span<std::uint8_t> dst, nanoseconds t) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard g(mu);
    s = session_for(v.receiver_index);
    if (!s) return TunnResult::err(WireGuardError::WrongIndex);
    if (!s->usable(t)) return TunnResult::err(WireGuardError::SessionExpired);
  }
  if (v.counter >= REJECT_AFTER_MESSAGES) return TunnResult::err(WireGuardError::InvalidCounter);
  // The parser guarantees at least 16 encrypted bytes, so this cannot wrap; a keepalive gives n =
  // 0.
  const std::size_t n = v.encrypted.size() - AEAD_TAG_SIZE;
  if (dst.size() < n) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  {
    std::lock_guard g(s->recv_mutex);
    // The cheap window test saves an AEAD on replays. accept sets the bit only after the tag
    // verified, so a forged packet cannot mark a counter as seen.
    if (!s->replay.may_accept(v.counter)) return TunnResult::err(WireGuardError::DuplicateCounter);
    if (!s->receiver.open(v.counter, v.encrypted, dst.data()))
      return TunnResult::err(WireGuardError::InvalidAeadTag);
    if (!s->replay.accept(v.counter)) return TunnResult::err(WireGuardError::DuplicateCounter);
  }
  const auto plain = dst.first(n);
  const auto ip = n == 0 ? std::nullopt : parse_ip_packet(plain);

  std::lock_guard g(mu);
  any_packet_received(t);
  // `next` is the session made when answering an initiation. Its first packet promotes it, the old
  // current becomes previous, and the former previous is dropped.
  if (s == next) {
    // The initiator used the session we answered with: it is confirmed.
    previous = std::move(current);
    current = std::move(next);
    handshake_complete(t);
  }
  // Once, an initiator whose session is 165 s old (180 − 10 − 5) asks for a new handshake, so a
  // fresh session exists before this one is rejected.
  if (current && current->initiator && !sent_lastminute_handshake &&
      t - current->created >= REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT) {
    sent_lastminute_handshake = true;
    want_handshake = true;
  }
  // Keepalives clear the no-reply timer above but skip data_received, so they arm no keepalive in
  // return.
  if (n == 0) return TunnResult::done();  // keepalive
  data_received(t);

  // A payload that is not a consistent IPv4/IPv6 packet still counts as traffic for the timers,
  // but is not handed to the device.
  if (!ip) return TunnResult::err(WireGuardError::InvalidPacket);
  rx_bytes += ip->length;
  TunnResult r;
  // Trimmed to the claimed length, which drops the sender's padding. The source sits at offset 12
  // (IPv4) or 8 (IPv6), inside the 20- or 40-byte minimum.
  r.packet = plain.first(ip->length);
  if (ip->version == 4) {
    r.kind = TunnResult::Kind::WriteToTunnelV4;
    r.source = r.packet.subspan(12, 4);
  } else {
    r.kind = TunnResult::Kind::WriteToTunnelV6;
    r.source = r.packet.subspan(8, 16);
  }
  return r;
}

void Tunnel::Impl::wipe_sessions() {
  // Drops only these references: a session still in use by a transport call lives until that call
  // ends. Handshake's destructor zeroes its keys.
  current.reset();
  previous.reset();
  next.reset();
  handshake.reset();
}

Result<std::unique_ptr<Tunnel>> Tunnel::create(TunnelConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->static_key = crypto::X25519Key::from_private(config.private_key.bytes());
  if (!impl->static_key.valid()) return std::unexpected(Error(Error::Code::invalid_input, "invalid private key"));
  impl->peer_public = config.peer_public_key;
  // The static-static DH is done once here; a failing DH, e.g. with a low-order peer key, rejects
  // the configuration.
  if (!impl->static_key.dh(impl->peer_public, impl->static_static))
    return std::unexpected(Error(Error::Code::invalid_input, "invalid peer public key"));
  // Without a preshared key, `psk` keeps its zero-filled default.
  if (config.preshared_key) impl->psk = config.preshared_key->bytes();

  const PublicKey& self = impl->static_key.public_key();
  // These values depend only on the two static keys, so they are computed once: the chaining key,
  // an initial hash per role, and mac1 and cookie keys per direction.
  impl->initial_ck = crypto::hash(as_bytes(CONSTRUCTION));
  const Bytes32 h = crypto::hash(impl->initial_ck, as_bytes(IDENTIFIER));
  impl->initiator_h0 = crypto::hash(h, impl->peer_public);
  impl->responder_h0 = crypto::hash(h, self);
  impl->mac1_key_peer = crypto::hash(as_bytes(LABEL_MAC1), impl->peer_public);
  impl->mac1_key_self = crypto::hash(as_bytes(LABEL_MAC1), self);
  impl->cookie_key_peer = crypto::hash(as_bytes(LABEL_COOKIE), impl->peer_public);
  impl->cookie_key_self = crypto::hash(as_bytes(LABEL_COOKIE), self);

  impl->clock = config.clock ? std::move(config.clock) : system_clock();
  impl->under_load = std::move(config.under_load);
  impl->index_base = config.local_index;
  std::uint32_t seed = 0;
  // Seeded from random bytes so that timer jitter does not repeat the same sequence in every
  // tunnel.
  crypto::random_bytes({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
  impl->jitter_rng.seed(seed);
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(impl)));
}

Tunnel::Tunnel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tunnel::~Tunnel() = default;

TunnResult Tunnel::format_handshake_initiation(std::span<std::uint8_t> dst, bool force_resend) {
  auto& m = *impl_;
  std::lock_guard g(m.mu);
  const auto t = m.now();
  // Resends of an open attempt are left to update_timers; a second initiation is built here only
  // when forced.
  if (m.attempt_started && !force_resend) return TunnResult::done();
  return m.begin_attempt(dst, t, force_resend);
}

TunnResult Tunnel::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) {
  auto& m = *impl_;
  const auto t = m.now();
  // Checked before any state changes, so a short buffer leaves the queue and counters untouched.
  if (dst.size() < DATA_HEADER_SIZE + Impl::padded(packet.size()) + AEAD_TAG_SIZE)
    return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  std::shared_ptr<Session> s;
  std::uint64_t counter = 0;
  {
    std::lock_guard g(m.mu);
    // A shared pointer, so a concurrent wipe cannot free the session while it is being sealed.
    s = m.sendable_shared(t);
    if (!s) {
      m.enqueue(packet);
      if (m.attempt_started) return TunnResult::done();
      return m.begin_attempt(dst, t, false);
    }
    if (!m.queue.empty()) {
      // Packets held back while there was no session go first: another thread may not have
      // drained them yet, and a new packet must not overtake them. The held packet is the one
      // written, so it is the one that must fit; if it does not, nothing changes.
      if (dst.size() < DATA_HEADER_SIZE + Impl::padded(m.queue.front().size()) + AEAD_TAG_SIZE)
        return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
      // The new packet joins the back before the oldest is taken: [A, B] plus C gives [B, C], and
      // A is sealed.
      m.enqueue(packet);
      std::vector<std::uint8_t> held = std::move(m.queue.front());
      m.queue.pop_front();
      counter = m.reserve_send(*s, held.size(), t);
      return Impl::seal(*s, counter, held, dst);
    }
    // The counter is reserved under `mu`; the seal after the block runs under the send lock only.
    counter = m.reserve_send(*s, packet.size(), t);
  }
  return Impl::seal(*s, counter, packet, dst);
}

TunnResult Tunnel::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst,
                               std::span<const std::uint8_t> source) {
  auto& m = *impl_;
  const auto parsed = parse_message(datagram);
  if (!parsed) return TunnResult::err(WireGuardError::IncorrectPacketLength);
  const auto t = m.now();
  // Transport data takes `mu` only briefly inside handle_data; the handshake messages below run
  // entirely under it.
  if (auto* d = std::get_if<TransportDataView>(&*parsed)) return m.handle_data(*d, dst, t);
  std::lock_guard g(m.mu);
  if (auto* i = std::get_if<HandshakeInitiationView>(&*parsed)) return m.handle_initiation(*i, dst, source, t);
  if (auto* r = std::get_if<HandshakeResponseView>(&*parsed)) return m.handle_response(*r, dst, source, t);
  // After the two checks only a cookie reply remains, so std::get cannot throw.
  return m.handle_cookie(std::get<CookieReplyView>(*parsed), t);
}

TunnResult Tunnel::drain_queued(std::span<std::uint8_t> dst) {
  auto& m = *impl_;
  std::lock_guard g(m.mu);
  return m.drain_one(dst, m.now());
}

TunnResult Tunnel::update_timers(std::span<std::uint8_t> dst) {
  auto& m = *impl_;
  std::lock_guard g(m.mu);
  const auto t = m.now();

  // Sessions past REJECT_AFTER_TIME can never be used again: wipe them now rather than keep
  // their keys in memory.
  for (auto* slot : {&m.current, &m.previous, &m.next})
    if (*slot && !(*slot)->usable(t)) slot->reset();
  // The deadline comes from session_derived or from a give-up, 540 s after it was set; every
  // session and any handshake are then wiped.
  if (m.zero_keys_at && t >= *m.zero_keys_at) {
    m.zero_keys_at.reset();
    m.wipe_sessions();
    m.attempt_started.reset();
    m.retransmit_at.reset();
  }

  if (m.attempt_started && m.retransmit_at && t >= *m.retransmit_at) {
    // Retransmission time has come; if the attempt is 90 s old, it is abandoned instead of resent.
    if (t - *m.attempt_started >= REKEY_ATTEMPT_TIME) {
      // Give up until new traffic asks for a session again.
      m.attempt_started.reset();
      m.retransmit_at.reset();
      m.handshake.reset();
      m.want_handshake = false;
      m.keepalive_at.reset();
      m.new_handshake_at.reset();
      m.queue.clear();
      // Keeps an existing wipe deadline rather than pushing it later.
      if (!m.zero_keys_at) m.zero_keys_at = t + 3 * REJECT_AFTER_TIME;
      return TunnResult::err(WireGuardError::ConnectionExpired);
    }
    return m.create_initiation(dst, t);
  }

  if (m.new_handshake_at && t >= *m.new_handshake_at) {
    // Data went out and nothing came back for KEEPALIVE_TIMEOUT + REKEY_TIMEOUT.
    m.new_handshake_at.reset();
    m.want_handshake = true;
  }
  // Waiting packets with no usable session also ask for a handshake, e.g. once the current session
  // expired above.
  if (!m.queue.empty() && !m.sendable(t)) m.want_handshake = true;
  if (m.want_handshake && !m.attempt_started) {
    auto r = m.begin_attempt(dst, t, false);
    // Done means begin_attempt held back because an initiation went out less than 5 s ago. The
    // wish stays set and the tick continues to keepalives.
    if (r.kind != TunnResult::Kind::Done) return r;
  }

  if (m.keepalive_at && t >= *m.keepalive_at) {
    m.keepalive_at.reset();
    if (Session* s = m.sendable(t)) {
      const bool again = m.need_another_keepalive;
      m.need_another_keepalive = false;
      auto r = m.encrypt(*s, {}, dst, t);
      // Rearmed only after encrypt, whose any_packet_sent clears keepalive_at. Data received while
      // a keepalive was pending earns a second one 10 s later.
      if (again) m.keepalive_at = t + KEEPALIVE_TIMEOUT;
      return r;
    }
  }
  return TunnResult::done();
}

TunnelStats Tunnel::stats() const {
  const auto& m = *impl_;
  std::lock_guard g(m.mu);
  TunnelStats s;
  const auto t = m.clock->monotonic();
  if (m.last_handshake_completed) s.since_last_handshake = t - *m.last_handshake_completed;
  s.tx_bytes = m.tx_bytes;
  s.rx_bytes = m.rx_bytes;
  s.queued_packets = m.queue.size();
  s.handshakes_completed = m.handshakes_completed;
  // A session past REJECT_AFTER_TIME counts as absent even before the timers wipe it.
  s.has_current_session = m.current && m.current->usable(t);
  return s;
}

}  // namespace corvane::wireguard
