#pragma once
// Small builders for DNS query packets in tests: a payload from labels and fields, and the IPv4
// and UDP headers around it, each field settable so one row of a table can break one thing.
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::dns_filter::testing {

using Bytes = std::vector<std::uint8_t>;

struct Query {
  std::vector<std::string> labels{"ads", "example", "com"};
  std::uint16_t id = 0xabcd;
  std::uint16_t flags = 0x0100;  // a standard query, recursion desired
  std::uint16_t qdcount = 1;
  std::uint16_t arcount = 0;
  std::uint16_t qtype = 1;
  std::uint16_t qclass = 1;
  Bytes after_question;  // e.g. an EDNS record
};

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

inline Bytes encode_name(const std::vector<std::string>& labels) {
  Bytes b;
  for (const auto& l : labels) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  return b;
}

inline Bytes dns_payload(const Query& q) {
  Bytes b;
  put16(b, q.id);
  put16(b, q.flags);
  put16(b, q.qdcount);
  put16(b, 0);
  put16(b, 0);
  put16(b, q.arcount);
  const auto name = encode_name(q.labels);
  b.insert(b.end(), name.begin(), name.end());
  put16(b, q.qtype);
  put16(b, q.qclass);
  b.insert(b.end(), q.after_question.begin(), q.after_question.end());
  return b;
}

struct Ip {
  int ihl = 5;                 // 4-byte words; options are NOPs unless `options` is given
  Bytes options;               // used as is when not empty (must be (ihl - 5) * 4 bytes)
  std::uint16_t flags_fragment = 0x4000;  // DF
  std::uint8_t protocol = 17;
  std::uint8_t version = 4;
  std::uint16_t source_port = 0x1234;
  std::uint16_t dest_port = 53;
  int total_length_delta = 0;  // added to the true total length
  int udp_length_delta = 0;    // added to the true UDP length
  Bytes trailing;              // bytes after the datagram, outside both lengths
};

// 10.0.0.2 -> 10.99.0.53, identification 0x1234, TTL 64. With ihl 4 the header is 16 bytes
// long and the UDP header follows at once, in place of the destination address.
inline Bytes ipv4_udp(const Bytes& payload, const Ip& ip = {}) {
  const std::size_t h = static_cast<std::size_t>(ip.ihl) * 4;
  Bytes p(h, 0);
  p[0] = static_cast<std::uint8_t>(ip.version << 4 | ip.ihl);
  const std::size_t total = h + 8 + payload.size() + static_cast<std::size_t>(ip.total_length_delta);
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[4] = 0x12;
  p[5] = 0x34;
  p[6] = static_cast<std::uint8_t>(ip.flags_fragment >> 8);
  p[7] = static_cast<std::uint8_t>(ip.flags_fragment);
  p[8] = 64;
  p[9] = ip.protocol;
  const std::uint8_t src[] = {10, 0, 0, 2}, dst[] = {10, 99, 0, 53};
  for (std::size_t i = 0; i < 4 && 12 + i < h; ++i) p[12 + i] = src[i];
  for (std::size_t i = 0; i < 4 && 16 + i < h; ++i) p[16 + i] = dst[i];
  for (std::size_t i = 20; i < h; ++i) p[i] = ip.options.empty() ? 1 : ip.options[i - 20];
  put16(p, ip.source_port);
  put16(p, ip.dest_port);
  put16(p, static_cast<std::uint16_t>(8 + payload.size() + ip.udp_length_delta));
  put16(p, 0);
  p.insert(p.end(), payload.begin(), payload.end());
  p.insert(p.end(), ip.trailing.begin(), ip.trailing.end());
  return p;
}

inline Bytes query_packet(const Query& q = {}, const Ip& ip = {}) { return ipv4_udp(dns_payload(q), ip); }

}  // namespace corvane::dns_filter::testing
