// Wire format of the four WireGuard messages, and the IP header peek used to trim decrypted
// packets. Parsers take untrusted datagrams: they check the exact size before touching a field,
// never read past the input and never throw. (This header stays free of <expected> so the
// libFuzzer build, which uses clang, can include it.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace corvane::wireguard {

enum class MessageType : std::uint32_t {
  HandshakeInitiation = 1,
  HandshakeResponse = 2,
  CookieReply = 3,
  TransportData = 4,
};

inline constexpr std::size_t HANDSHAKE_INITIATION_SIZE = 148;
inline constexpr std::size_t HANDSHAKE_RESPONSE_SIZE = 92;
inline constexpr std::size_t COOKIE_REPLY_SIZE = 64;
inline constexpr std::size_t DATA_HEADER_SIZE = 16;
inline constexpr std::size_t AEAD_TAG_SIZE = 16;
inline constexpr std::size_t DATA_MIN_SIZE = DATA_HEADER_SIZE + AEAD_TAG_SIZE;  // a keepalive
// mac1 and mac2 close every handshake message; mac1 covers everything before it, mac2
// everything before mac2.
inline constexpr std::size_t MAC_SIZE = 16;

// Views into the datagram; valid while the datagram is.
struct HandshakeInitiationView {
  std::span<const std::uint8_t> whole;
  std::uint32_t sender_index;
  std::span<const std::uint8_t, 32> ephemeral;
  std::span<const std::uint8_t, 48> encrypted_static;
  std::span<const std::uint8_t, 28> encrypted_timestamp;
  std::span<const std::uint8_t, 16> mac1;
  std::span<const std::uint8_t, 16> mac2;
};

struct HandshakeResponseView {
  std::span<const std::uint8_t> whole;
  std::uint32_t sender_index;
  std::uint32_t receiver_index;
  std::span<const std::uint8_t, 32> ephemeral;
  std::span<const std::uint8_t, 16> encrypted_nothing;
  std::span<const std::uint8_t, 16> mac1;
  std::span<const std::uint8_t, 16> mac2;
};

struct CookieReplyView {
  std::uint32_t receiver_index;
  std::span<const std::uint8_t, 24> nonce;
  std::span<const std::uint8_t, 32> encrypted_cookie;
};

struct TransportDataView {
  std::uint32_t receiver_index;
  std::uint64_t counter;
  std::span<const std::uint8_t> encrypted;  // ciphertext and tag, at least 16 bytes
};

using ParsedMessage = std::variant<HandshakeInitiationView, HandshakeResponseView, CookieReplyView,
                                   TransportDataView>;

// Recognises a datagram by its 32-bit little-endian type (the three reserved bytes must be zero)
// and its exact size. std::nullopt for anything else.
std::optional<ParsedMessage> parse_message(std::span<const std::uint8_t> datagram);

// The length an IP packet claims for itself: IPv4 total length, or IPv6 payload length + 40.
struct IpPacketInfo {
  int version;          // 4 or 6
  std::size_t length;   // claimed length, <= the input's size
};
// std::nullopt when the input is not an IPv4/IPv6 packet or claims more bytes than it has.
std::optional<IpPacketInfo> parse_ip_packet(std::span<const std::uint8_t> packet);

// Little-endian helpers shared by the writers.
inline void put_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t get_u32_le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint64_t get_u64_le(const std::uint8_t* p) {
  return std::uint64_t(get_u32_le(p)) | std::uint64_t(get_u32_le(p + 4)) << 32;
}

}  // namespace corvane::wireguard
