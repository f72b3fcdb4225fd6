// The handshake of the engine: initiation, response and cookie reply messages, their macs, and
// the cookies that answer a flood (see tunnel_impl.hpp for the state and its lock).
#include "wireguard/tunnel_impl.hpp"

namespace corvane::wireguard {

using namespace engine;

// Fills the two 16-byte mac fields at the end of an already written message of len bytes, so it
// must run after every other field is in place. mac1 covers all bytes before the mac1 field under
// mac1_key_peer. mac2 covers everything up to the mac2 field under the cookie while
// cookie_fresh(t) holds, and is zeros otherwise.
void Tunnel::Impl::add_macs(std::uint8_t* m, std::size_t len, nanoseconds t) {
  const Bytes16 mac1 = crypto::mac(mac1_key_peer, {m, len - 2 * MAC_SIZE});
  std::memcpy(m + len - 2 * MAC_SIZE, mac1.data(), MAC_SIZE);
  // The mac1 just sent is kept because handle_cookie opens a cookie reply to this message with it
  // as additional data.
  last_mac1_sent = mac1;
  have_last_mac1 = true;
  if (cookie_fresh(t)) {
    const Bytes16 mac2 = crypto::mac(cookie, {m, len - MAC_SIZE});
    std::memcpy(m + len - MAC_SIZE, mac2.data(), MAC_SIZE);
  } else {
    std::memset(m + len - MAC_SIZE, 0, MAC_SIZE);
  }
}

Bytes16 Tunnel::Impl::cookie_for(std::span<const std::uint8_t> source, nanoseconds t) {
  // The secret is drawn on first use and redrawn once COOKIE_REFRESH_TIME has passed, so one
  // source gets the same cookie until then, and cookies made before a redraw no longer match
  // below.
  if (!cookie_secret_born || t - *cookie_secret_born >= COOKIE_REFRESH_TIME) {
    crypto::random_bytes(cookie_secret);
    cookie_secret_born = t;
  }
  return crypto::mac(cookie_secret, source);
}

// mac1 always; under load also mac2, answering a missing or stale one with a cookie reply.
// Returns Done when the message may be processed.
TunnResult Tunnel::Impl::check_macs(std::span<const std::uint8_t> whole, std::uint32_t sender_index,
                      std::span<const std::uint8_t, 16> mac1, std::span<const std::uint8_t, 16> mac2,
                      std::span<std::uint8_t> dst, std::span<const std::uint8_t> source,
                      nanoseconds t) {
  // mac1 is checked before any Diffie-Hellman, so a message without it is dropped cheaply; the
  // span stops where the mac1 field starts.
  const Bytes16 want1 = crypto::mac(mac1_key_self, whole.first(whole.size() - 2 * MAC_SIZE));
  if (!crypto::equal_ct(want1, mac1)) return TunnResult::err(WireGuardError::InvalidMac);
  if (!under_load || !under_load()) return TunnResult::done();
  const Bytes16 ck = cookie_for(source, t);
  const Bytes16 want2 = crypto::mac(ck, whole.first(whole.size() - MAC_SIZE));
  if (crypto::equal_ct(want2, mac2)) return TunnResult::done();
  // Reply layout: type at 0, the sender's index at 4, a random 24-byte nonce at 8, and the sealed
  // cookie with its tag at 32. The received mac1 is the additional data, which binds the reply to
  // this one message. The caller gets a Network result instead of Done, so the message itself is
  // not processed.
  if (dst.size() < COOKIE_REPLY_SIZE) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  std::uint8_t* r = dst.data();
  put_u32_le(r, static_cast<std::uint32_t>(MessageType::CookieReply));
  put_u32_le(r + 4, sender_index);
  std::array<std::uint8_t, crypto::XNONCE_LEN> nonce{};
  crypto::random_bytes(nonce);
  std::memcpy(r + 8, nonce.data(), nonce.size());
  if (!crypto::xaead_seal(cookie_key_self, nonce, ck, mac1, r + 32))
    return TunnResult::err(WireGuardError::CryptoFailure);
  return TunnResult::network(dst.first(COOKIE_REPLY_SIZE));
}

// Layout as written below: type at 0, local index at 4, ephemeral public key at 8, the sealed
// static public key with its tag at 40 (48 bytes), and the sealed timestamp with its tag at 88 (28
// bytes), then the macs.
TunnResult Tunnel::Impl::create_initiation(std::span<std::uint8_t> dst, nanoseconds t) {
  if (dst.size() < HANDSHAKE_INITIATION_SIZE)
    return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  auto hs = std::make_unique<Handshake>();
  hs->ephemeral = crypto::X25519Key::generate();
  if (!hs->ephemeral.valid()) return TunnResult::err(WireGuardError::CryptoFailure);
  handshake.reset();  // its index is free again
  hs->local_index = allocate_index();

  std::uint8_t* m = dst.data();
  put_u32_le(m, static_cast<std::uint32_t>(MessageType::HandshakeInitiation));
  put_u32_le(m + 4, hs->local_index);
  const Bytes32& e_pub = hs->ephemeral.public_key();
  std::memcpy(m + 8, e_pub.data(), 32);

  // ck and h absorb, in order, the ephemeral key, the ephemeral-static secret, the sealed static
  // key, static_static and the sealed timestamp; the Wipe guards zero them on every return, error
  // paths included.
  Bytes32 ck = initial_ck, h = initiator_h0, shared{}, key{};
  Wipe<Bytes32> w1{ck}, w2{h}, w3{shared}, w4{key};
  crypto::kdf(ck, e_pub, &ck);
  h = crypto::hash(h, e_pub);
  if (!hs->ephemeral.dh(peer_public, shared)) return TunnResult::err(WireGuardError::CryptoFailure);
  crypto::kdf(ck, shared, &ck, &key);
  if (!crypto::aead_seal(key, 0, static_key.public_key(), h, m + 40))
    return TunnResult::err(WireGuardError::CryptoFailure);
  h = crypto::hash(h, {m + 40, 48});
  crypto::kdf(ck, static_static, &ck, &key);
  // The wall clock is used rather than t because handle_initiation accepts only timestamps whose
  // bytes exceed the last accepted ones.
  const auto ts = tai64n(clock->wall());
  if (!crypto::aead_seal(key, 0, ts, h, m + 88)) return TunnResult::err(WireGuardError::CryptoFailure);
  h = crypto::hash(h, {m + 88, 28});
  add_macs(m, HANDSHAKE_INITIATION_SIZE, t);

  // handle_response continues from this chaining key and hash; the slot is filled only once the
  // message is complete.
  hs->chaining_key = ck;
  hs->hash = h;
  handshake = std::move(hs);
  last_handshake_sent = t;
  retransmit_at = t + REKEY_TIMEOUT + jitter();
  if (!attempt_started) attempt_started = t;
  want_handshake = false;
  any_packet_sent(t);
  return TunnResult::network(dst.first(HANDSHAKE_INITIATION_SIZE));
}

// Starts a handshake attempt unless one was sent less than REKEY_TIMEOUT ago; the wish is
// kept and retried on the next timer tick.
TunnResult Tunnel::Impl::begin_attempt(std::span<std::uint8_t> dst, nanoseconds t, bool force) {
  // force skips the REKEY_TIMEOUT check; create_initiation clears want_handshake only after a
  // successful build.
  want_handshake = true;
  if (!force && last_handshake_sent && t - *last_handshake_sent < REKEY_TIMEOUT) return TunnResult::done();
  return create_initiation(dst, t);
}

TunnResult Tunnel::Impl::handle_response(const HandshakeResponseView& v, std::span<std::uint8_t> dst,
                           std::span<const std::uint8_t> source, nanoseconds t) {
  // Only a response to the pending initiation is accepted, matched by the index that initiation
  // carried; the mac check may return a cookie reply unchanged.
  if (!handshake) return TunnResult::err(WireGuardError::UnexpectedPacket);
  if (v.receiver_index != handshake->local_index) return TunnResult::err(WireGuardError::WrongIndex);
  if (auto r = check_macs(v.whole, v.sender_index, v.mac1, v.mac2, dst, source, t);
      r.kind != TunnResult::Kind::Done)
    return r;

  Bytes32 ck = handshake->chaining_key, h = handshake->hash, shared{}, tau{}, key{};
  Wipe<Bytes32> w1{ck}, w2{h}, w3{shared}, w4{tau}, w5{key};
  Bytes32 e_r{};
  std::memcpy(e_r.data(), v.ephemeral.data(), 32);
  crypto::kdf(ck, e_r, &ck);
  h = crypto::hash(h, e_r);
  // The responder's ephemeral key is combined first with our ephemeral key and then with our
  // static key, mirroring the two Diffie-Hellman steps that handle_initiation performs with its
  // own ephemeral key.
  if (!handshake->ephemeral.dh(e_r, shared)) return TunnResult::err(WireGuardError::CryptoFailure);
  crypto::kdf(ck, shared, &ck);
  if (!static_key.dh(e_r, shared)) return TunnResult::err(WireGuardError::CryptoFailure);
  crypto::kdf(ck, shared, &ck);
  crypto::kdf(ck, psk, &ck, &tau, &key);
  h = crypto::hash(h, tau);
  // The empty payload is only the tag, so nothing receives no bytes; it has one element only
  // because C++ has no zero-length arrays.
  std::uint8_t nothing[1];
  if (!crypto::aead_open(key, 0, v.encrypted_nothing, h, nothing))
    return TunnResult::err(WireGuardError::InvalidAeadTag);

  Bytes32 t_send{}, t_recv{};
  Wipe<Bytes32> w6{t_send}, w7{t_recv};
  // The initiator takes the first output as its send key and the second as its receive key.
  // handle_initiation takes them in reverse order, so each side's send key is the other's receive
  // key.
  crypto::kdf(ck, {}, &t_send, &t_recv);
  auto s = std::make_shared<Session>(handshake->local_index, v.sender_index, t, true, t_send, t_recv);
  if (!s->sender.valid() || !s->receiver.valid()) return TunnResult::err(WireGuardError::CryptoFailure);
  if (next) {
    previous = std::move(next);
  } else {
    previous = std::move(current);
  }
  current = std::move(s);
  handshake.reset();
  any_packet_received(t);
  handshake_complete(t);
  session_derived(t);

  // The responder needs a packet on the new session to confirm it: the first held-back
  // packet, or a keepalive.
  if (!queue.empty()) return drain_one(dst, t);
  return encrypt(*current, {}, dst, t);
}

TunnResult Tunnel::Impl::handle_initiation(const HandshakeInitiationView& v, std::span<std::uint8_t> dst,
                             std::span<const std::uint8_t> source, nanoseconds t) {
  if (dst.size() < HANDSHAKE_RESPONSE_SIZE)
    return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  if (auto r = check_macs(v.whole, v.sender_index, v.mac1, v.mac2, dst, source, t);
      r.kind != TunnResult::Kind::Done)
    return r;

  Bytes32 ck = initial_ck, h = responder_h0, shared{}, key{}, tau{};
  Wipe<Bytes32> w1{ck}, w2{h}, w3{shared}, w4{key}, w5{tau};
  Bytes32 e_i{};
  std::memcpy(e_i.data(), v.ephemeral.data(), 32);
  crypto::kdf(ck, e_i, &ck);
  h = crypto::hash(h, e_i);
  // This mirrors create_initiation. After es with our static key, the sealed static key is opened
  // and must equal the configured peer_public; then static_static and the timestamp follow.
  if (!static_key.dh(e_i, shared)) return TunnResult::err(WireGuardError::CryptoFailure);
  crypto::kdf(ck, shared, &ck, &key);
  Bytes32 peer_static{};
  if (!crypto::aead_open(key, 0, v.encrypted_static, h, peer_static.data()))
    return TunnResult::err(WireGuardError::InvalidAeadTag);
  if (!crypto::equal_ct(peer_static, peer_public)) return TunnResult::err(WireGuardError::WrongKey);
  h = crypto::hash(h, v.encrypted_static);
  crypto::kdf(ck, static_static, &ck, &key);
  std::array<std::uint8_t, 12> ts{};
  if (!crypto::aead_open(key, 0, v.encrypted_timestamp, h, ts.data()))
    return TunnResult::err(WireGuardError::InvalidAeadTag);
  h = crypto::hash(h, v.encrypted_timestamp);
  // memcmp orders the 12 timestamp bytes lexicographically, so a replayed or older initiation
  // fails. State is updated only after this check and the flood check pass, so a rejected message
  // does not move the mark.
  if (have_timestamp && std::memcmp(ts.data(), last_timestamp.data(), ts.size()) <= 0)
    return TunnResult::err(WireGuardError::InvalidTai64nTimestamp);
  if (last_initiation_consumed && t - *last_initiation_consumed < INITIATION_MIN_INTERVAL)
    return TunnResult::err(WireGuardError::HandshakeFlood);
  last_timestamp = ts;
  have_timestamp = true;
  last_initiation_consumed = t;
  any_packet_received(t);

  // Response layout: type at 0, new local index at 4, the initiator's index at 8, a fresh
  // ephemeral key at 12, and the tag of the empty sealed payload at 44, then the macs.
  crypto::X25519Key e = crypto::X25519Key::generate();
  if (!e.valid()) return TunnResult::err(WireGuardError::CryptoFailure);
  const std::uint32_t local = allocate_index();
  std::uint8_t* r = dst.data();
  put_u32_le(r, static_cast<std::uint32_t>(MessageType::HandshakeResponse));
  put_u32_le(r + 4, local);
  put_u32_le(r + 8, v.sender_index);
  std::memcpy(r + 12, e.public_key().data(), 32);
  crypto::kdf(ck, e.public_key(), &ck);
  h = crypto::hash(h, e.public_key());
  if (!e.dh(e_i, shared)) return TunnResult::err(WireGuardError::CryptoFailure);
  crypto::kdf(ck, shared, &ck);
  if (!e.dh(peer_public, shared)) return TunnResult::err(WireGuardError::CryptoFailure);
  crypto::kdf(ck, shared, &ck);
  crypto::kdf(ck, psk, &ck, &tau, &key);
  h = crypto::hash(h, tau);
  if (!crypto::aead_seal(key, 0, {}, h, r + 44)) return TunnResult::err(WireGuardError::CryptoFailure);
  add_macs(r, HANDSHAKE_RESPONSE_SIZE, t);

  Bytes32 t_recv{}, t_send{};
  Wipe<Bytes32> w6{t_send}, w7{t_recv};
  crypto::kdf(ck, {}, &t_recv, &t_send);
  auto s = std::make_shared<Session>(local, v.sender_index, t, false, t_send, t_recv);
  if (!s->sender.valid() || !s->receiver.valid()) return TunnResult::err(WireGuardError::CryptoFailure);
  // Unconfirmed until the initiator's first packet arrives on it.
  next = std::move(s);
  // Counting the response as a handshake sent makes begin_attempt hold off its own initiation for
  // REKEY_TIMEOUT.
  last_handshake_sent = t;
  any_packet_sent(t);
  session_derived(t);
  return TunnResult::network(dst.first(HANDSHAKE_RESPONSE_SIZE));
}

TunnResult Tunnel::Impl::handle_cookie(const CookieReplyView& v, nanoseconds t) {
  // A cookie reply may answer either our pending initiation or the response that created next, so
  // both indices are accepted.
  const bool for_us = (handshake && handshake->local_index == v.receiver_index) ||
                      (next && next->local_index == v.receiver_index);
  if (!for_us) return TunnResult::err(WireGuardError::WrongIndex);
  if (!have_last_mac1) return TunnResult::err(WireGuardError::UnexpectedPacket);
  std::array<std::uint8_t, crypto::XNONCE_LEN> nonce{};
  std::memcpy(nonce.data(), v.nonce.data(), nonce.size());
  // Opening uses last_mac1_sent as additional data, so a reply made for any other message fails
  // its tag.
  Bytes16 c{};
  if (!crypto::xaead_open(cookie_key_peer, nonce, v.encrypted_cookie, last_mac1_sent, c.data()))
    return TunnResult::err(WireGuardError::InvalidAeadTag);
  cookie = c;
  cookie_received = t;
  // The next retransmission carries mac2; resending at once would only feed the load.
  return TunnResult::done();
}

}  // namespace corvane::wireguard
