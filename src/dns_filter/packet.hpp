#pragma once
// DNS queries as they leave a program through the TUN device, and the answers the filter hands
// back in their place. Pure functions without state: every read is bounds-checked first, nothing
// throws, and anything the filter does not handle yields nothing (the packet passes unchanged).
//
// Only IPv4 UDP datagrams to port 53 holding a standard query with one question are handled.
// Answers are fixed: 0.0.0.0 for A, :: for AAAA, a name error for every other type, TTL 60.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::dns_filter {

inline constexpr std::uint16_t DNS_PORT = 53;
inline constexpr std::size_t DNS_HEADER_SIZE = 12;
// Longer names are not parsed (DNS allows 127 labels in 255 bytes; this leaves a margin).
inline constexpr std::size_t MAX_QUERY_LABELS = 128;
inline constexpr std::uint32_t BLOCKED_ANSWER_TTL = 60;
inline constexpr std::uint8_t ANSWER_IP_TTL = 64;
inline constexpr std::uint16_t QTYPE_A = 1;
inline constexpr std::uint16_t QTYPE_AAAA = 28;
inline constexpr std::uint16_t QCLASS_IN = 1;
inline constexpr std::uint8_t OPCODE_QUERY = 0;

// The one question of a DNS query.
struct DnsQuery {
  // Labels joined with dots, A-Z lower-cased (DNS compares names case-insensitively in ASCII
  // only; other bytes are kept), no trailing dot. Labels are valid UTF-8.
  std::string domain;
  // The question section as received: encoded name with its final zero byte, QTYPE, QCLASS.
  std::vector<std::uint8_t> question;
  std::uint16_t transaction_id = 0;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  std::uint8_t opcode = 0;  // bits 1-4 of the flags
};

// The DNS payload of an IPv4 UDP datagram to port 53, or nothing for any other packet. Cheap
// for everything else: a few byte comparisons. Refused (they pass): fewer than 40 bytes, a header
// length below 20, fragments (MF set or a non-zero offset), a total length above the bytes given
// or too short for the UDP header, a UDP length below 9 or past the total length. The payload
// ends where the UDP length says; bytes past the IPv4 total length are ignored.
std::optional<std::span<const std::uint8_t>> dns_payload_of(std::span<const std::uint8_t> packet);

// The question of a DNS query, or nothing when the payload is not one: shorter than the header,
// QR set (a response), QDCOUNT other than 1, a compression pointer in the name, a label past the
// end or not UTF-8, more than MAX_QUERY_LABELS labels, the root name, or QTYPE/QCLASS cut off.
// Whatever follows the question (answers, an EDNS record) is ignored. Any opcode is parsed.
std::optional<DnsQuery> parse_dns_query(std::span<const std::uint8_t> payload);

// The blocked answer to `query`: flags 0x8180 with one record (A: 0.0.0.0, AAAA: ::, TTL 60,
// class IN) for A and AAAA, otherwise flags 0x8183 (name error) and no record. The question is
// echoed; ARCOUNT is 0, so an EDNS record of the query is not carried over.
std::vector<std::uint8_t> synthesize_blocked_response(const DnsQuery& query);

// The IPv4/UDP packet that carries `answer` back to the sender of `query_packet`: addresses and
// ports swapped, TTL 64, a 20-byte header without options and without fragmentation (only DF is
// kept), UDP checksum 0 (none). Nothing when the query packet is shorter than 28 bytes, shorter
// than its own header plus the UDP ports, has a header length below 20, or when the answer
// would not fit in an IPv4 packet.
std::optional<std::vector<std::uint8_t>> wrap_dns_response_in_ip(
    std::span<const std::uint8_t> query_packet, std::span<const std::uint8_t> answer);

// The Internet checksum (RFC 1071) over `bytes`: one's complement of the one's complement sum of
// the big-endian 16-bit words (an odd last byte is padded with zero).
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

}  // namespace corvane::dns_filter
