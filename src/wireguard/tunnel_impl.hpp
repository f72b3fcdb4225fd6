#pragma once
// The engine's state and the steps of its handshake and transport, shared by the two files that
// implement them (tunnel.cpp: the public calls, timers and transport data; handshake.cpp: the
// Noise IK messages, macs and cookies). Internal to the wireguard library.
#include "wireguard/crypto.hpp"
#include "wireguard/messages.hpp"
#include "wireguard/replay.hpp"
#include "wireguard/tunnel.hpp"

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace corvane::wireguard {

using std::chrono::nanoseconds;
using crypto::Bytes16;
using crypto::Bytes32;

namespace engine {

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

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::array<std::uint8_t, 12> tai64n(nanoseconds wall) {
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


}  // namespace engine

// Locking: `mu` guards every field of Impl and each session's send_counter. Handshakes, timers
// and the queue run entirely under it; the transport paths hold it only to pick a session and
// record timer events, and seal or open outside it under the session's own cipher lock (taken
// after `mu` when both are held, never the other way round). Sessions are shared pointers so
// that a session wiped by the timers stays alive until a packet being sealed or opened with it
// is done.
struct Tunnel::Impl {
  using Session = engine::Session;
  using Handshake = engine::Handshake;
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
    return nanoseconds(std::uniform_int_distribution<std::int64_t>(0, engine::MAX_TIMER_JITTER.count())(jitter_rng));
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

  bool cookie_fresh(nanoseconds t) const { return cookie_received && t - *cookie_received < engine::COOKIE_USE_TIME; }

  void add_macs(std::uint8_t* m, std::size_t len, nanoseconds t);

  Bytes16 cookie_for(std::span<const std::uint8_t> source, nanoseconds t);

  // mac1 always; under load also mac2, answering a missing or stale one with a cookie reply.
  // Returns Done when the message may be processed.
  TunnResult check_macs(std::span<const std::uint8_t> whole, std::uint32_t sender_index,
                        std::span<const std::uint8_t, 16> mac1, std::span<const std::uint8_t, 16> mac2,
                        std::span<std::uint8_t> dst, std::span<const std::uint8_t> source,
                        nanoseconds t);

  // ---- initiator ----

  TunnResult create_initiation(std::span<std::uint8_t> dst, nanoseconds t);

  // Starts a handshake attempt unless one was sent less than REKEY_TIMEOUT ago; the wish is
  // kept and retried on the next timer tick.
  TunnResult begin_attempt(std::span<std::uint8_t> dst, nanoseconds t, bool force);

  TunnResult handle_response(const HandshakeResponseView& v, std::span<std::uint8_t> dst,
                             std::span<const std::uint8_t> source, nanoseconds t);

  // ---- responder ----

  TunnResult handle_initiation(const HandshakeInitiationView& v, std::span<std::uint8_t> dst,
                               std::span<const std::uint8_t> source, nanoseconds t);

  TunnResult handle_cookie(const CookieReplyView& v, nanoseconds t);

  // ---- transport ----

  static std::size_t padded(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

  // The counter of the next packet on `s`, with the timer events of sending it. Under `mu`.
  std::uint64_t reserve_send(Session& s, std::size_t plain, nanoseconds t);

  // Frames and seals one packet with a reserved counter. Needs only the session's send lock,
  // which it takes; `dst` was checked to be large enough.
  static TunnResult seal(Session& s, std::uint64_t counter, std::span<const std::uint8_t> packet,
                         std::span<std::uint8_t> dst);

  // Under `mu`.
  TunnResult encrypt(Session& s, std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                     nanoseconds t);

  TunnResult drain_one(std::span<std::uint8_t> dst, nanoseconds t);

  void enqueue(std::span<const std::uint8_t> packet);

  std::shared_ptr<Session> session_for(std::uint32_t index);

  // Takes `mu` itself, only around the session lookup and the bookkeeping after the packet
  // authenticated; the decryption runs outside it.
  TunnResult handle_data(const TransportDataView& v, std::span<std::uint8_t> dst, nanoseconds t);

  void wipe_sessions();
};

}  // namespace corvane::wireguard
