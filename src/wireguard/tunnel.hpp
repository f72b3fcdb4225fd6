// The WireGuard protocol engine for one peer: Noise_IKpsk2 handshakes in both roles, cookie
// replies, transport encryption with replay protection, key rotation and the protocol's timers.
//
// The engine does no I/O. Every call writes what must go out into the caller's buffer and says
// where it goes (`TunnResult`); the caller sends datagrams to the peer and writes IP packets to
// the TUN device. Every call may come from any thread: one thread can encapsulate while another
// decapsulates and a third runs the timers. The engine locks only its bookkeeping (session
// choice, counters, timers, handshakes); sealing and opening run outside that lock, each
// direction of a session under a lock of its own, so the two directions use two cores.
//
// How a packet loop drives it:
//   - at start: `format_handshake_initiation(out)` and send the datagram, if any;
//   - packet from the device: `encapsulate(packet, out)`; send the datagram, if any (after a
//     run of packets, `drain_queued(out)` until Done, as below);
//   - datagram from the network: `decapsulate(datagram, out)`; send or write what it yields,
//     then call `drain_queued(out)` and send each datagram until it yields Done (packets held
//     back while no session existed go out once a handshake completes);
//   - every 250 ms: `update_timers(out)`; send the datagram, if any.
// `out` should hold 65,536 bytes; a smaller buffer yields DestinationBufferTooSmall.
#pragma once

#include "wireguard/clock.hpp"
#include "wireguard/keys.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::wireguard {

// Timer constants of the protocol.
inline constexpr std::chrono::seconds REKEY_AFTER_TIME{120};
inline constexpr std::chrono::seconds REJECT_AFTER_TIME{180};
inline constexpr std::chrono::seconds REKEY_ATTEMPT_TIME{90};
inline constexpr std::chrono::seconds REKEY_TIMEOUT{5};
inline constexpr std::chrono::seconds KEEPALIVE_TIMEOUT{10};
inline constexpr std::chrono::seconds COOKIE_REFRESH_TIME{120};
inline constexpr std::uint64_t REKEY_AFTER_MESSAGES = std::uint64_t{1} << 60;
// Packets held back while no session exists; the oldest is dropped when full.
inline constexpr std::size_t MAX_QUEUED_PACKETS = 128;

enum class WireGuardError {
  DestinationBufferTooSmall,
  IncorrectPacketLength,  // not one of the four messages, or a wrong size for its type
  UnexpectedPacket,       // a response or cookie reply with no handshake in progress
  WrongIndex,             // no session or handshake has the receiver index
  WrongKey,               // the initiation's static key is not the configured peer's
  InvalidTai64nTimestamp, // timestamp not newer than the last accepted one (replayed initiation)
  InvalidMac,             // mac1 (or mac2 when under load) does not verify
  InvalidAeadTag,         // decryption failed
  InvalidCounter,         // counter out of range
  DuplicateCounter,       // replayed or too old transport counter
  InvalidPacket,          // decrypted payload is not an IPv4/IPv6 packet of consistent length
  NoCurrentSession,
  SessionExpired,         // the session of a data packet is older than REJECT_AFTER_TIME
  ConnectionExpired,      // no handshake completed within REKEY_ATTEMPT_TIME; queue dropped
  HandshakeFlood,         // initiations arriving faster than the protocol allows
  CryptoFailure,          // the crypto library failed (out of memory, low-order key)
};

// The variant's name, e.g. "InvalidAeadTag".
std::string_view to_string(WireGuardError e);

struct TunnResult {
  enum class Kind : std::uint8_t { Done, Error, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6 };
  Kind kind = Kind::Done;
  WireGuardError error{};
  // WriteToNetwork: the datagram; WriteToTunnelV4/V6: the IP packet, trimmed to the length its
  // header claims. A slice of the caller's output buffer.
  std::span<std::uint8_t> packet;
  // WriteToTunnelV4/V6: the packet's source address (4 or 16 bytes), a slice of `packet`.
  std::span<const std::uint8_t> source;

  static TunnResult done() { return {}; }
  static TunnResult err(WireGuardError e) { return {Kind::Error, e, {}, {}}; }
  static TunnResult network(std::span<std::uint8_t> d) { return {Kind::WriteToNetwork, {}, d, {}}; }
};

// Debug form for logs, e.g. "Error(InvalidAeadTag)" or "WriteToNetwork(148 bytes)".
std::string describe(const TunnResult& r);

struct TunnelConfig {
  SecretKey private_key;
  PublicKey peer_public_key{};
  std::optional<SecretKey> preshared_key;  // none means all zeros, as the protocol defines
  std::uint32_t local_index = 0;           // high 24 bits of every local session index
  std::shared_ptr<const Clock> clock;      // null: the system clocks
  // Responder side: when this says the host is under load, initiations without a valid mac2
  // are answered with a cookie reply instead of being processed. Null: never under load.
  std::function<bool()> under_load;
};

struct TunnelStats {
  std::optional<std::chrono::nanoseconds> since_last_handshake;
  std::uint64_t tx_bytes = 0;  // plaintext bytes encapsulated
  std::uint64_t rx_bytes = 0;  // plaintext bytes decapsulated
  std::size_t queued_packets = 0;
  std::uint64_t handshakes_completed = 0;  // in either role
  bool has_current_session = false;
};

class Tunnel {
 public:
  // Fails (`invalid_input`) when a key is unusable (e.g. the peer's public key is a low-order
  // point): "invalid private key", "invalid peer public key".
  static Result<std::unique_ptr<Tunnel>> create(TunnelConfig config);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // A handshake initiation to send now. Done while a handshake is already in progress, unless
  // `force_resend`.
  TunnResult format_handshake_initiation(std::span<std::uint8_t> dst, bool force_resend = false);

  // Encrypts one IP packet for the peer. Without a usable session the packet is queued and the
  // result is a handshake initiation to send (or Done when one is already under way). While
  // packets are still held back from before the session, this one joins the queue and the
  // oldest held packet is the datagram yielded, so the order is kept; call drain_queued after
  // a run of encapsulate calls as well.
  TunnResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst);

  // Handles one datagram from the peer. `source` is the sender's address and port in any fixed
  // byte form; it only binds cookies to a sender and may be empty.
  TunnResult decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst,
                         std::span<const std::uint8_t> source = {});

  // The next packet held back while no session existed, encrypted, once a session allows it;
  // Done when nothing (more) can go out. Call until Done after every decapsulate.
  TunnResult drain_queued(std::span<std::uint8_t> dst);

  // Runs the protocol's timers: handshake retransmission and give-up, rekeying, keepalives,
  // session expiry and wiping of old key material. Call every 250 ms.
  TunnResult update_timers(std::span<std::uint8_t> dst);

  TunnelStats stats() const;

 private:
  struct Impl;
  explicit Tunnel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::wireguard
