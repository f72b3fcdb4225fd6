#include "wireguard/tunnel.hpp"

#include "wireguard/crypto.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/replay.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

namespace corvane::wireguard {

using std::chrono::nanoseconds;
using crypto::Bytes16;
using crypto::Bytes32;

namespace {

constexpr std::string_view CONSTRUCTION = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view IDENTIFIER = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view LABEL_MAC1 = "mac1----";
constexpr std::string_view LABEL_COOKIE = "cookie--";

// An initiation arriving sooner than this after the previous one is a flood.
constexpr nanoseconds INITIATION_MIN_INTERVAL = std::chrono::milliseconds(20);
// A received cookie stops being used slightly before the peer rotates its secret.
constexpr nanoseconds COOKIE_USE_TIME = COOKIE_REFRESH_TIME - std::chrono::seconds(5);
constexpr nanoseconds MAX_TIMER_JITTER = std::chrono::milliseconds(333);
// TAI64N label of the Unix epoch (2^62 plus the 10 s TAI offset).
constexpr std::uint64_t TAI64_BASE = 0x400000000000000aULL;
// Timestamps are rounded down so they do not reveal the host's clock finely.
constexpr std::uint32_t TIMESTAMP_WHITENER = 0x1000000 - 1;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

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

std::array<std::uint8_t, 12> tai64n(nanoseconds wall) {
  const auto secs = static_cast<std::uint64_t>(wall.count() / 1'000'000'000);
  const auto nanos = static_cast<std::uint32_t>(wall.count() % 1'000'000'000) & ~TIMESTAMP_WHITENER;
  const std::uint64_t label = TAI64_BASE + secs;
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

struct Session {
  Session(std::uint32_t local, std::uint32_t remote, nanoseconds born, bool as_initiator,
          const Bytes32& send_key, const Bytes32& recv_key)
      : local_index(local),
        remote_index(remote),
        created(born),
        initiator(as_initiator),
        sender(crypto::ChaChaPoly::Direction::Seal, send_key),
        receiver(crypto::ChaChaPoly::Direction::Open, recv_key) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool usable(nanoseconds now) const { return now - created < REJECT_AFTER_TIME; }

  std::uint32_t local_index;
  std::uint32_t remote_index;
  nanoseconds created;
  bool initiator;
  // Counters are handed out under the engine's lock; the two cipher contexts have locks of
  // their own so that one thread can seal while another opens, outside the engine's lock.
  std::uint64_t send_counter = 0;
  std::mutex send_mutex;
  crypto::ChaChaPoly sender;    // guarded by send_mutex
  std::mutex recv_mutex;
  crypto::ChaChaPoly receiver;  // guarded by recv_mutex
  ReplayWindow replay;          // guarded by recv_mutex
};

// Initiator state between sending an initiation and receiving its response.
struct Handshake {
  ~Handshake() {
    crypto::secure_zero(chaining_key);
    crypto::secure_zero(hash);
  }
  std::uint32_t local_index = 0;
  crypto::X25519Key ephemeral;
  Bytes32 chaining_key{};
  Bytes32 hash{};
};

// Zeroes a stack secret when the scope ends, whichever way it ends.
template <class T>
struct Wipe {
  T& v;
  ~Wipe() { crypto::secure_zero(v); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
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

// Locking: `mu` guards every field of Impl and each session's send_counter. Handshakes, timers
// and the queue run entirely under it; the transport paths hold it only to pick a session and
// record timer events, and seal or open outside it under the session's own cipher lock (taken
// after `mu` when both are held, never the other way round). Sessions are shared pointers so
// that a session wiped by the timers stays alive until a packet being sealed or opened with it
// is done.
struct Tunnel::Impl {
  mutable std::mutex mu;

  // ---- identity, fixed for the life of the tunnel ----
  crypto::X25519Key static_key;
  PublicKey peer_public{};
  Bytes32 psk{};
  Bytes32 static_static{};   // DH(our static, peer static), used by both roles
  Bytes32 initial_ck{};      // HASH(CONSTRUCTION)
  Bytes32 initiator_h0{};    // initial hash of initiations we send (peer is responder)
  Bytes32 responder_h0{};    // initial hash of initiations we receive
  Bytes32 mac1_key_peer{};   // mac1 on messages to the peer
  Bytes32 mac1_key_self{};   // mac1 on messages to us
  Bytes32 cookie_key_peer{}; // opens cookie replies from the peer
  Bytes32 cookie_key_self{}; // seals our cookie replies

  std::shared_ptr<const Clock> clock;
  std::function<bool()> under_load;
  std::uint32_t index_base = 0;
  std::uint32_t index_counter = 0;
  std::minstd_rand jitter_rng;

  // ---- sessions ----
  std::shared_ptr<Session> current, previous, next;
  std::unique_ptr<Handshake> handshake;

  // ---- responder-side replay protection of initiations ----
  std::array<std::uint8_t, 12> last_timestamp{};
  bool have_timestamp = false;
  std::optional<nanoseconds> last_initiation_consumed;

  // ---- cookies ----
  Bytes16 cookie{};                          // from the peer, for our mac2
  std::optional<nanoseconds> cookie_received;
  Bytes16 last_mac1_sent{};
  bool have_last_mac1 = false;
  Bytes32 cookie_secret{};                   // ours, rotated every COOKIE_REFRESH_TIME
  std::optional<nanoseconds> cookie_secret_born;

  // ---- timers ----
  std::optional<nanoseconds> attempt_started;  // first initiation of the current attempt
  std::optional<nanoseconds> retransmit_at;
  std::optional<nanoseconds> last_handshake_sent;
  std::optional<nanoseconds> keepalive_at;
  bool need_another_keepalive = false;
  std::optional<nanoseconds> new_handshake_at;
  std::optional<nanoseconds> zero_keys_at;
  std::optional<nanoseconds> last_handshake_completed;
  bool want_handshake = false;
  bool sent_lastminute_handshake = false;

  std::deque<std::vector<std::uint8_t>> queue;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t handshakes_completed = 0;

  ~Impl() {
    crypto::secure_zero(psk);
    crypto::secure_zero(static_static);
    crypto::secure_zero(cookie);
    crypto::secure_zero(cookie_secret);
    crypto::secure_zero(last_mac1_sent);
  }

  nanoseconds now() const { return clock->monotonic(); }

  nanoseconds jitter() {
    return nanoseconds(std::uniform_int_distribution<std::int64_t>(0, MAX_TIMER_JITTER.count())(jitter_rng));
  }

  // ---- timer events ----
  void any_packet_sent(nanoseconds) { keepalive_at.reset(); }
  void any_packet_received(nanoseconds) { new_handshake_at.reset(); }
  void data_sent(nanoseconds t) {
    if (!new_handshake_at) new_handshake_at = t + KEEPALIVE_TIMEOUT + REKEY_TIMEOUT + jitter();
  }
  void data_received(nanoseconds t) {
    if (!keepalive_at)
      keepalive_at = t + KEEPALIVE_TIMEOUT;
    else
      need_another_keepalive = true;
  }
  void handshake_complete(nanoseconds t) {
    attempt_started.reset();
    retransmit_at.reset();
    want_handshake = false;
    sent_lastminute_handshake = false;
    last_handshake_completed = t;
    ++handshakes_completed;
  }
  void session_derived(nanoseconds t) { zero_keys_at = t + 3 * REJECT_AFTER_TIME; }

  std::uint32_t allocate_index() {
    for (;;) {
      const std::uint32_t idx = (index_base << 8) | (index_counter++ & 0xff);
      const bool used = (current && current->local_index == idx) ||
                        (previous && previous->local_index == idx) ||
                        (next && next->local_index == idx) ||
                        (handshake && handshake->local_index == idx);
      if (!used) return idx;
    }
  }

  Session* sendable(nanoseconds t) {
    if (current && current->usable(t) && current->send_counter < REJECT_AFTER_MESSAGES)
      return current.get();
    return nullptr;
  }
  std::shared_ptr<Session> sendable_shared(nanoseconds t) {
    return sendable(t) ? current : nullptr;
  }

  bool cookie_fresh(nanoseconds t) const { return cookie_received && t - *cookie_received < COOKIE_USE_TIME; }

  void add_macs(std::uint8_t* m, std::size_t len, nanoseconds t) {
    const Bytes16 mac1 = crypto::mac(mac1_key_peer, {m, len - 2 * MAC_SIZE});
    std::memcpy(m + len - 2 * MAC_SIZE, mac1.data(), MAC_SIZE);
    last_mac1_sent = mac1;
    have_last_mac1 = true;
    if (cookie_fresh(t)) {
      const Bytes16 mac2 = crypto::mac(cookie, {m, len - MAC_SIZE});
      std::memcpy(m + len - MAC_SIZE, mac2.data(), MAC_SIZE);
    } else {
      std::memset(m + len - MAC_SIZE, 0, MAC_SIZE);
    }
  }

  Bytes16 cookie_for(std::span<const std::uint8_t> source, nanoseconds t) {
    if (!cookie_secret_born || t - *cookie_secret_born >= COOKIE_REFRESH_TIME) {
      crypto::random_bytes(cookie_secret);
      cookie_secret_born = t;
    }
    return crypto::mac(cookie_secret, source);
  }

  // mac1 always; under load also mac2, answering a missing or stale one with a cookie reply.
  // Returns Done when the message may be processed.
  TunnResult check_macs(std::span<const std::uint8_t> whole, std::uint32_t sender_index,
                        std::span<const std::uint8_t, 16> mac1, std::span<const std::uint8_t, 16> mac2,
                        std::span<std::uint8_t> dst, std::span<const std::uint8_t> source,
                        nanoseconds t) {
    const Bytes16 want1 = crypto::mac(mac1_key_self, whole.first(whole.size() - 2 * MAC_SIZE));
    if (!crypto::equal_ct(want1, mac1)) return TunnResult::err(WireGuardError::InvalidMac);
    if (!under_load || !under_load()) return TunnResult::done();
    const Bytes16 ck = cookie_for(source, t);
    const Bytes16 want2 = crypto::mac(ck, whole.first(whole.size() - MAC_SIZE));
    if (crypto::equal_ct(want2, mac2)) return TunnResult::done();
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

  // ---- initiator ----

  TunnResult create_initiation(std::span<std::uint8_t> dst, nanoseconds t) {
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
    const auto ts = tai64n(clock->wall());
    if (!crypto::aead_seal(key, 0, ts, h, m + 88)) return TunnResult::err(WireGuardError::CryptoFailure);
    h = crypto::hash(h, {m + 88, 28});
    add_macs(m, HANDSHAKE_INITIATION_SIZE, t);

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
  TunnResult begin_attempt(std::span<std::uint8_t> dst, nanoseconds t, bool force) {
    want_handshake = true;
    if (!force && last_handshake_sent && t - *last_handshake_sent < REKEY_TIMEOUT) return TunnResult::done();
    return create_initiation(dst, t);
  }

  TunnResult handle_response(const HandshakeResponseView& v, std::span<std::uint8_t> dst,
                             std::span<const std::uint8_t> source, nanoseconds t) {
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
    if (!handshake->ephemeral.dh(e_r, shared)) return TunnResult::err(WireGuardError::CryptoFailure);
    crypto::kdf(ck, shared, &ck);
    if (!static_key.dh(e_r, shared)) return TunnResult::err(WireGuardError::CryptoFailure);
    crypto::kdf(ck, shared, &ck);
    crypto::kdf(ck, psk, &ck, &tau, &key);
    h = crypto::hash(h, tau);
    std::uint8_t nothing[1];
    if (!crypto::aead_open(key, 0, v.encrypted_nothing, h, nothing))
      return TunnResult::err(WireGuardError::InvalidAeadTag);

    Bytes32 t_send{}, t_recv{};
    Wipe<Bytes32> w6{t_send}, w7{t_recv};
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

  // ---- responder ----

  TunnResult handle_initiation(const HandshakeInitiationView& v, std::span<std::uint8_t> dst,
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
    if (have_timestamp && std::memcmp(ts.data(), last_timestamp.data(), ts.size()) <= 0)
      return TunnResult::err(WireGuardError::InvalidTai64nTimestamp);
    if (last_initiation_consumed && t - *last_initiation_consumed < INITIATION_MIN_INTERVAL)
      return TunnResult::err(WireGuardError::HandshakeFlood);
    last_timestamp = ts;
    have_timestamp = true;
    last_initiation_consumed = t;
    any_packet_received(t);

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
    last_handshake_sent = t;
    any_packet_sent(t);
    session_derived(t);
    return TunnResult::network(dst.first(HANDSHAKE_RESPONSE_SIZE));
  }

  TunnResult handle_cookie(const CookieReplyView& v, nanoseconds t) {
    const bool for_us = (handshake && handshake->local_index == v.receiver_index) ||
                        (next && next->local_index == v.receiver_index);
    if (!for_us) return TunnResult::err(WireGuardError::WrongIndex);
    if (!have_last_mac1) return TunnResult::err(WireGuardError::UnexpectedPacket);
    std::array<std::uint8_t, crypto::XNONCE_LEN> nonce{};
    std::memcpy(nonce.data(), v.nonce.data(), nonce.size());
    Bytes16 c{};
    if (!crypto::xaead_open(cookie_key_peer, nonce, v.encrypted_cookie, last_mac1_sent, c.data()))
      return TunnResult::err(WireGuardError::InvalidAeadTag);
    cookie = c;
    cookie_received = t;
    // The next retransmission carries mac2; resending at once would only feed the load.
    return TunnResult::done();
  }

  // ---- transport ----

  static std::size_t padded(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

  // The counter of the next packet on `s`, with the timer events of sending it. Under `mu`.
  std::uint64_t reserve_send(Session& s, std::size_t plain, nanoseconds t) {
    const std::uint64_t counter = s.send_counter++;
    any_packet_sent(t);
    if (plain > 0) {
      data_sent(t);
      tx_bytes += plain;
    }
    if (s.send_counter >= REKEY_AFTER_MESSAGES || (s.initiator && t - s.created >= REKEY_AFTER_TIME))
      want_handshake = true;
    return counter;
  }

  // Frames and seals one packet with a reserved counter. Needs only the session's send lock,
  // which it takes; `dst` was checked to be large enough.
  static TunnResult seal(Session& s, std::uint64_t counter, std::span<const std::uint8_t> packet,
                         std::span<std::uint8_t> dst) {
    const std::size_t body = padded(packet.size());
    const std::size_t total = DATA_HEADER_SIZE + body + AEAD_TAG_SIZE;
    std::uint8_t* m = dst.data();
    put_u32_le(m, static_cast<std::uint32_t>(MessageType::TransportData));
    put_u32_le(m + 4, s.remote_index);
    put_u64_le(m + 8, counter);
    std::lock_guard g(s.send_mutex);
    if (!s.sender.seal(counter, packet, body - packet.size(), m + DATA_HEADER_SIZE))
      return TunnResult::err(WireGuardError::CryptoFailure);
    return TunnResult::network(dst.first(total));
  }

  // Under `mu`.
  TunnResult encrypt(Session& s, std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                     nanoseconds t) {
    const std::size_t total = DATA_HEADER_SIZE + padded(packet.size()) + AEAD_TAG_SIZE;
    if (dst.size() < total) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    return seal(s, reserve_send(s, packet.size(), t), packet, dst);
  }

  TunnResult drain_one(std::span<std::uint8_t> dst, nanoseconds t) {
    if (queue.empty()) return TunnResult::done();
    Session* s = sendable(t);
    if (!s) return TunnResult::done();
    // Checked before the packet leaves the queue, so a short buffer loses nothing.
    if (dst.size() < DATA_HEADER_SIZE + padded(queue.front().size()) + AEAD_TAG_SIZE)
      return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    std::vector<std::uint8_t> packet = std::move(queue.front());
    queue.pop_front();
    return encrypt(*s, packet, dst, t);
  }

  void enqueue(std::span<const std::uint8_t> packet) {
    if (queue.size() >= MAX_QUEUED_PACKETS) queue.pop_front();
    queue.emplace_back(packet.begin(), packet.end());
  }

  std::shared_ptr<Session> session_for(std::uint32_t index) {
    if (current && current->local_index == index) return current;
    if (previous && previous->local_index == index) return previous;
    if (next && next->local_index == index) return next;
    return nullptr;
  }

  // Takes `mu` itself, only around the session lookup and the bookkeeping after the packet
  // authenticated; the decryption runs outside it.
  TunnResult handle_data(const TransportDataView& v, std::span<std::uint8_t> dst, nanoseconds t) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard g(mu);
      s = session_for(v.receiver_index);
      if (!s) return TunnResult::err(WireGuardError::WrongIndex);
      if (!s->usable(t)) return TunnResult::err(WireGuardError::SessionExpired);
    }
    if (v.counter >= REJECT_AFTER_MESSAGES) return TunnResult::err(WireGuardError::InvalidCounter);
    const std::size_t n = v.encrypted.size() - AEAD_TAG_SIZE;
    if (dst.size() < n) return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
    {
      std::lock_guard g(s->recv_mutex);
      if (!s->replay.may_accept(v.counter)) return TunnResult::err(WireGuardError::DuplicateCounter);
      if (!s->receiver.open(v.counter, v.encrypted, dst.data()))
        return TunnResult::err(WireGuardError::InvalidAeadTag);
      if (!s->replay.accept(v.counter)) return TunnResult::err(WireGuardError::DuplicateCounter);
    }
    const auto plain = dst.first(n);
    const auto ip = n == 0 ? std::nullopt : parse_ip_packet(plain);

    std::lock_guard g(mu);
    any_packet_received(t);
    if (s == next) {
      // The initiator used the session we answered with: it is confirmed.
      previous = std::move(current);
      current = std::move(next);
      handshake_complete(t);
    }
    if (current && current->initiator && !sent_lastminute_handshake &&
        t - current->created >= REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT) {
      sent_lastminute_handshake = true;
      want_handshake = true;
    }
    if (n == 0) return TunnResult::done();  // keepalive
    data_received(t);

    if (!ip) return TunnResult::err(WireGuardError::InvalidPacket);
    rx_bytes += ip->length;
    TunnResult r;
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

  void wipe_sessions() {
    current.reset();
    previous.reset();
    next.reset();
    handshake.reset();
  }
};

Result<std::unique_ptr<Tunnel>> Tunnel::create(TunnelConfig config) {
  auto impl = std::make_unique<Impl>();
  impl->static_key = crypto::X25519Key::from_private(config.private_key.bytes());
  if (!impl->static_key.valid()) return std::unexpected(Error(Error::Code::invalid_input, "invalid private key"));
  impl->peer_public = config.peer_public_key;
  if (!impl->static_key.dh(impl->peer_public, impl->static_static))
    return std::unexpected(Error(Error::Code::invalid_input, "invalid peer public key"));
  if (config.preshared_key) impl->psk = config.preshared_key->bytes();

  const PublicKey& self = impl->static_key.public_key();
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
  if (m.attempt_started && !force_resend) return TunnResult::done();
  return m.begin_attempt(dst, t, force_resend);
}

TunnResult Tunnel::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) {
  auto& m = *impl_;
  const auto t = m.now();
  if (dst.size() < DATA_HEADER_SIZE + Impl::padded(packet.size()) + AEAD_TAG_SIZE)
    return TunnResult::err(WireGuardError::DestinationBufferTooSmall);
  std::shared_ptr<Session> s;
  std::uint64_t counter = 0;
  {
    std::lock_guard g(m.mu);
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
      m.enqueue(packet);
      std::vector<std::uint8_t> held = std::move(m.queue.front());
      m.queue.pop_front();
      counter = m.reserve_send(*s, held.size(), t);
      return Impl::seal(*s, counter, held, dst);
    }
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
  if (auto* d = std::get_if<TransportDataView>(&*parsed)) return m.handle_data(*d, dst, t);
  std::lock_guard g(m.mu);
  if (auto* i = std::get_if<HandshakeInitiationView>(&*parsed)) return m.handle_initiation(*i, dst, source, t);
  if (auto* r = std::get_if<HandshakeResponseView>(&*parsed)) return m.handle_response(*r, dst, source, t);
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
  if (m.zero_keys_at && t >= *m.zero_keys_at) {
    m.zero_keys_at.reset();
    m.wipe_sessions();
    m.attempt_started.reset();
    m.retransmit_at.reset();
  }

  if (m.attempt_started && m.retransmit_at && t >= *m.retransmit_at) {
    if (t - *m.attempt_started >= REKEY_ATTEMPT_TIME) {
      // Give up until new traffic asks for a session again.
      m.attempt_started.reset();
      m.retransmit_at.reset();
      m.handshake.reset();
      m.want_handshake = false;
      m.keepalive_at.reset();
      m.new_handshake_at.reset();
      m.queue.clear();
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
  if (!m.queue.empty() && !m.sendable(t)) m.want_handshake = true;
  if (m.want_handshake && !m.attempt_started) {
    auto r = m.begin_attempt(dst, t, false);
    if (r.kind != TunnResult::Kind::Done) return r;
  }

  if (m.keepalive_at && t >= *m.keepalive_at) {
    m.keepalive_at.reset();
    if (Session* s = m.sendable(t)) {
      const bool again = m.need_another_keepalive;
      m.need_another_keepalive = false;
      auto r = m.encrypt(*s, {}, dst, t);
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
  s.has_current_session = m.current && m.current->usable(t);
  return s;
}

}  // namespace corvane::wireguard
