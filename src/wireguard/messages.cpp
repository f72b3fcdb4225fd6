/*
 * Recognises raw WireGuard datagrams and IP packets without copying. parse_message checks the type
 * word and the exact size for that type, then returns a view whose fields are spans at fixed
 * offsets into the caller's bytes. parse_ip_packet reads the length an IPv4 or IPv6 header claims.
 * Both return std::nullopt rather than read past the input.
 */
#include "wireguard/messages.hpp"

namespace corvane::wireguard {

std::optional<ParsedMessage> parse_message(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return std::nullopt;
  const std::uint8_t* p = d.data();
  switch (get_u32_le(p)) {
    case static_cast<std::uint32_t>(MessageType::HandshakeInitiation):
      // The spans below tile all 148 bytes: type at 0, index at 4, then 32, 48, 28, 16 and 16
      // bytes ending at 148.
      if (d.size() != HANDSHAKE_INITIATION_SIZE) return std::nullopt;
      return HandshakeInitiationView{
          d,
          get_u32_le(p + 4),
          std::span<const std::uint8_t, 32>(p + 8, 32),
          std::span<const std::uint8_t, 48>(p + 40, 48),
          std::span<const std::uint8_t, 28>(p + 88, 28),
          std::span<const std::uint8_t, 16>(p + 116, 16),
          std::span<const std::uint8_t, 16>(p + 132, 16),
      };
    case static_cast<std::uint32_t>(MessageType::HandshakeResponse):
      if (d.size() != HANDSHAKE_RESPONSE_SIZE) return std::nullopt;
      return HandshakeResponseView{
          d,
          get_u32_le(p + 4),
          get_u32_le(p + 8),
          std::span<const std::uint8_t, 32>(p + 12, 32),
          std::span<const std::uint8_t, 16>(p + 44, 16),
          std::span<const std::uint8_t, 16>(p + 60, 16),
          std::span<const std::uint8_t, 16>(p + 76, 16),
      };
    case static_cast<std::uint32_t>(MessageType::CookieReply):
      if (d.size() != COOKIE_REPLY_SIZE) return std::nullopt;
      return CookieReplyView{
          get_u32_le(p + 4),
          std::span<const std::uint8_t, 24>(p + 8, 24),
          std::span<const std::uint8_t, 32>(p + 32, 32),
      };
    case static_cast<std::uint32_t>(MessageType::TransportData):
      if (d.size() < DATA_MIN_SIZE) return std::nullopt;
      // Only a lower bound here: everything after the 16-byte header is ciphertext plus tag, so a
      // 32-byte keepalive yields a 16-byte span.
      return TransportDataView{get_u32_le(p + 4), get_u64_le(p + 8), d.subspan(DATA_HEADER_SIZE)};
    default:
      return std::nullopt;
  }
}

std::optional<IpPacketInfo> parse_ip_packet(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return std::nullopt;
    // Total length is big-endian. With 0x45 in byte 0 the header is 5 words (20 bytes), so a total
    // of 60 leaves 40 bytes of payload.
    const std::size_t total = std::size_t(packet[2]) << 8 | packet[3];
    const std::size_t ihl = std::size_t(packet[0] & 0x0f) * 4;
    if (ihl < 20 || total < ihl || total > packet.size()) return std::nullopt;
    return IpPacketInfo{4, total};
  }
  if (version == 6) {
    if (packet.size() < 40) return std::nullopt;
    // The IPv6 payload length excludes the fixed 40-byte header, so the header is added back.
    const std::size_t total = (std::size_t(packet[4]) << 8 | packet[5]) + 40;
    if (total > packet.size()) return std::nullopt;
    return IpPacketInfo{6, total};
  }
  return std::nullopt;
}

}  // namespace corvane::wireguard
