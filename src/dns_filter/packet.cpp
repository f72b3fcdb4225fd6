/*
 * Finds IPv4 UDP DNS queries in raw packets and builds the fixed blocked answers that go back in
 * their place. The steps run in order: dns_payload_of cuts the DNS payload out of a packet,
 * parse_dns_query reads its single question, synthesize_blocked_response builds the answer bytes
 * from that question, and wrap_dns_response_in_ip puts them in a reply addressed back to the
 * asker. internet_checksum supplies the IPv4 header checksum for that reply. Each step returns
 * nothing when its input does not fit, and no state is kept between calls.
 */
#include "dns_filter/packet.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace corvane::dns_filter {

namespace {

constexpr std::size_t IPV4_MIN_HEADER = 20;
constexpr std::size_t UDP_HEADER = 8;
constexpr std::size_t MIN_QUERY_PACKET = 40;
constexpr std::uint8_t PROTOCOL_UDP = 17;
constexpr std::size_t MAX_IPV4_PACKET = 0xffff;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  // The bytes are promoted to int before the shift, so the high byte is not lost before the cast.
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Only the low 16 bits of v are written; callers pass 16-bit values or split a 32-bit value into
// halves.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::optional<std::span<const std::uint8_t>> dns_payload_of(std::span<const std::uint8_t> packet) {
  const std::size_t n = packet.size();
  // 40 bytes is the smallest packet that can hold the three headers: 20 for IPv4, 8 for UDP and 12
  // for DNS.
  if (n < MIN_QUERY_PACKET) return std::nullopt;
  if (packet[0] >> 4 != 4 || packet[9] != PROTOCOL_UDP) return std::nullopt;
  // The IHL nibble counts 32-bit words, so 5 gives 20 bytes and 15 gives 60.
  const std::size_t h = std::size_t{packet[0] & 0x0fu} * 4;
  // A shorter header length would put the UDP header inside the IPv4 header.
  if (h < IPV4_MIN_HEADER) return std::nullopt;
  // Only whole datagrams: a later fragment has no DNS header, and the first alone is not the
  // whole query.
  if ((packet[6] & 0x20) != 0 || be16(packet, 6) & 0x1fff) return std::nullopt;
  const std::size_t total = be16(packet, 2);
  // Having total at least h + 8 and no more than n keeps the UDP port and length reads below in
  // bounds, even when h is 60 and the packet is short.
  if (total > n || total < h + UDP_HEADER) return std::nullopt;
  // The destination port is at h + 2; the source port at h is not checked.
  if (be16(packet, h + 2) != DNS_PORT) return std::nullopt;
  const std::size_t udp_length = be16(packet, h + 4);
  // For example, total 60 and h 20 allow a UDP length of up to 40, which is 32 DNS bytes after the
  // 8-byte UDP header.
  if (udp_length <= UDP_HEADER || h + udp_length > total) return std::nullopt;
  return packet.subspan(h + UDP_HEADER, udp_length - UDP_HEADER);
}

std::optional<DnsQuery> parse_dns_query(std::span<const std::uint8_t> payload) {
  const std::size_t p = payload.size();
  if (p < DNS_HEADER_SIZE) return std::nullopt;
  if (payload[2] & 0x80) return std::nullopt;  // QR: a response
  if (be16(payload, 4) != 1) return std::nullopt;

  DnsQuery q;
  std::size_t pos = DNS_HEADER_SIZE;
  std::size_t labels = 0;
  for (;;) {
    // Running out of bytes before the zero terminator means the name is cut off.
    if (pos >= p) return std::nullopt;
    const std::size_t len = payload[pos];
    if (len == 0) {
      ++pos;
      break;
    }
    if (len >= 0xc0) return std::nullopt;  // compression pointer
    if (++labels > MAX_QUERY_LABELS) return std::nullopt;
    // pos < p holds here, so p - pos - 1 cannot wrap. For example, p 20, pos 12 and len 7 fit,
    // since the label takes bytes 13 to 19.
    if (len > p - pos - 1) return std::nullopt;
    const auto label = payload.subspan(pos + 1, len);
    if (!text::is_valid_utf8(label)) return std::nullopt;
    if (labels > 1) q.domain.push_back('.');
    for (const std::uint8_t c : label)
      q.domain.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    pos += 1 + len;
  }
  if (labels == 0) return std::nullopt;  // the root
  // QTYPE and QCLASS need 4 more bytes after the terminator.
  if (p - pos < 4) return std::nullopt;

  q.transaction_id = be16(payload, 0);
  q.opcode = static_cast<std::uint8_t>(payload[2] >> 3 & 0x0f);
  q.qtype = be16(payload, pos);
  q.qclass = be16(payload, pos + 2);
  // Copies the raw question from offset 12 through QCLASS so it can be echoed byte for byte in the
  // answer.
  q.question.assign(payload.begin() + DNS_HEADER_SIZE, payload.begin() + pos + 4);
  return q;
}

std::vector<std::uint8_t> synthesize_blocked_response(const DnsQuery& query) {
  const std::size_t q = query.question.size();
  const bool address = query.qtype == QTYPE_A || query.qtype == QTYPE_AAAA;
  const std::size_t rdlength = query.qtype == QTYPE_AAAA ? 16 : 4;
  // The answer record adds 12 bytes plus RDATA; for an A query the buffer is 12 + q + 16 bytes,
  // all zero-filled, which leaves ARCOUNT, NSCOUNT and RDATA at zero.
  std::vector<std::uint8_t> out(DNS_HEADER_SIZE + q + (address ? 12 + rdlength : 0), 0);

  put16(out, 0, query.transaction_id);
  // 0x8180 sets QR, RD and RA with RCODE 0; 0x8183 differs only in RCODE 3.
  put16(out, 2, address ? 0x8180 : 0x8183);
  put16(out, 4, 1);
  put16(out, 6, address ? 1 : 0);
  std::copy(query.question.begin(), query.question.end(), out.begin() + DNS_HEADER_SIZE);
  if (address) {
    const std::size_t at = DNS_HEADER_SIZE + q;
    // 0xc00c is a compression pointer to offset 12, where the echoed question name starts.
    put16(out, at, 0xc00c);  // the name at offset 12
    put16(out, at + 2, query.qtype);
    put16(out, at + 4, QCLASS_IN);
    // The 32-bit TTL is written as two 16-bit halves; 60 becomes 0x0000 then 0x003c.
    put16(out, at + 6, BLOCKED_ANSWER_TTL >> 16);
    put16(out, at + 8, BLOCKED_ANSWER_TTL & 0xffff);
    put16(out, at + 10, static_cast<std::uint32_t>(rdlength));
    // RDATA stays zero: 0.0.0.0 or ::
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> wrap_dns_response_in_ip(
    std::span<const std::uint8_t> query_packet, std::span<const std::uint8_t> answer) {
  if (query_packet.size() < IPV4_MIN_HEADER + UDP_HEADER) return std::nullopt;
  const std::size_t h = std::size_t{query_packet[0] & 0x0fu} * 4;
  // h + 4 bytes are needed because both UDP ports of the query are copied below.
  if (h < IPV4_MIN_HEADER || query_packet.size() < h + 4) return std::nullopt;
  // The reply always has a 20-byte IP header, so the total is 28 plus the answer size.
  const std::size_t total = IPV4_MIN_HEADER + UDP_HEADER + answer.size();
  if (total > MAX_IPV4_PACKET) return std::nullopt;

  std::vector<std::uint8_t> out(total, 0);
  // Version, DSCP/ECN and identification come from the query. Options are not copied (a copied
  // source route gets the answer dropped), and only DF of the flags is kept.
  std::copy_n(query_packet.begin(), IPV4_MIN_HEADER, out.begin());
  // IHL 5, because the reply header never has options.
  out[0] = static_cast<std::uint8_t>((query_packet[0] & 0xf0) | IPV4_MIN_HEADER / 4);
  put16(out, 2, static_cast<std::uint32_t>(total));
  out[6] = query_packet[6] & 0x40;
  // Clearing byte 7 and the kept bits of byte 6 zeroes the fragment offset and MF.
  out[7] = 0;
  out[8] = ANSWER_IP_TTL;
  // The checksum field has to be zero while the checksum is computed over the header.
  out[10] = out[11] = 0;
  // The query's destination address at offset 16 becomes the source, and its source at 12 becomes
  // the destination.
  std::copy_n(query_packet.begin() + 16, 4, out.begin() + 12);
  std::copy_n(query_packet.begin() + 12, 4, out.begin() + 16);
  put16(out, 10, internet_checksum(std::span(out).first(IPV4_MIN_HEADER)));

  const std::size_t u = IPV4_MIN_HEADER;
  std::copy_n(query_packet.begin() + h + 2, 2, out.begin() + u);      // source port: theirs
  std::copy_n(query_packet.begin() + h, 2, out.begin() + u + 2);      // destination: the asker
  put16(out, u + 4, static_cast<std::uint32_t>(UDP_HEADER + answer.size()));
  // UDP checksum 0: none (allowed over IPv4).
  std::copy(answer.begin(), answer.end(), out.begin() + u + UDP_HEADER);
  return out;
}

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  // A 64-bit sum cannot overflow for any span that fits in memory, so folding can wait until the
  // end.
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint64_t>(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<std::uint64_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace corvane::dns_filter
