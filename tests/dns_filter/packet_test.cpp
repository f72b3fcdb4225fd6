/*
 * Tests the packet helpers one at a time. synthesize_blocked_response is checked against golden
 * DNS answers and internet_checksum against known sums. wrap_dns_response_in_ip is checked for the
 * IPv4/UDP envelope and the inputs it refuses. parse_dns_query is checked for its fields, case
 * folding and UTF-8 checks, and dns_payload_of for finding the UDP payload. Each DnsQuery input is
 * filled by hand to match what the builders' default query would parse to, so answers can be
 * compared byte for byte.
 */
#include "dns_filter/packet.hpp"

#include "dns_filter/dns_builders.hpp"

#include <gtest/gtest.h>

namespace corvane::dns_filter {
namespace {

using testing::Bytes;

// ads.example.com, then QTYPE and QCLASS.
Bytes question(std::uint8_t qtype_lo, std::uint8_t qclass_lo = 1) {
  // The name is 17 bytes (1+3+1+7+1+3+1), and QTYPE and QCLASS bring the question to 21.
  return {3, 'a', 'd', 's', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
          0, qtype_lo, 0, qclass_lo};
}

DnsQuery query_of(std::uint8_t qtype_lo) {
  DnsQuery q;
  q.domain = "ads.example.com";
  q.question = question(qtype_lo);
  q.transaction_id = 0xabcd;
  q.qtype = qtype_lo;
  q.qclass = 1;
  return q;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// In each answer the transaction id is echoed. The flags 0x81 0x80 set QR, copy RD and set RA.
// 0xc0 0x0c points back to the question name at offset 12. Name errors have ANCOUNT 0 and rcode 3.
TEST(DnsAnswer, GoldenBytesPerType) {
  const Bytes zeros16(16, 0);
  const struct {
    const char* name;
    std::uint8_t qtype;
    Bytes expected;
  } cases[] = {
      {"A: 28 + q, 0.0.0.0, TTL 60", 1,
       cat({{0xab, 0xcd, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0},
            question(1),
            {0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04, 0, 0, 0, 0}})},
      {"AAAA: 40 + q, ::", 28,
       cat({{0xab, 0xcd, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0},
            question(28),
            {0xc0, 0x0c, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x10},
            zeros16})},
      {"MX: name error, 12 + q", 15, cat({{0xab, 0xcd, 0x81, 0x83, 0, 1, 0, 0, 0, 0, 0, 0}, question(15)})},
      {"TXT: name error, 12 + q", 16, cat({{0xab, 0xcd, 0x81, 0x83, 0, 1, 0, 0, 0, 0, 0, 0}, question(16)})},
  };
  for (const auto& c : cases) EXPECT_EQ(synthesize_blocked_response(query_of(c.qtype)), c.expected) << c.name;
}

TEST(DnsAnswer, ClassInWhateverTheQuestionSays) {
  auto q = query_of(1);
  q.question = question(1, 3);
  q.qclass = 3;
  const auto a = synthesize_blocked_response(q);
  ASSERT_EQ(a.size(), 28u + 21u);
  // The answer record starts at 12 + 21 = 33. Its class is bytes 4 and 5 of that record, and it
  // reads IN (0x0001) although the echoed question says class 3.
  EXPECT_EQ(a[12 + 21 + 4], 0);
  EXPECT_EQ(a[12 + 21 + 5], 1);
}

TEST(Checksum, KnownVectors) {
  // RFC 1071's worked example: the sum is 0xddf2.
  const Bytes rfc1071{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internet_checksum(rfc1071), 0x220d);
  // A UDP IPv4 header (192.168.0.1 -> 192.168.0.199) with its checksum field zeroed.
  const Bytes header{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                     0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(internet_checksum(header), 0xb861);
  Bytes odd{0x01};  // padded: 0x0100
  // One byte is treated as 0x0100, whose complement is 0xfeff.
  EXPECT_EQ(internet_checksum(odd), 0xfeff);
}

// The answer to an A query from 10.0.0.2:4660 to 10.99.0.53:53, written out field by field.
Bytes golden_wrapped_a_answer() {
  // Totals: IPv4 is 20 + 8 + 49 = 77 bytes and UDP is 8 + 49 = 57. The ports are the query's
  // swapped, 53 back to 0x1234.
  return cat({
      // IPv4: total 77, id 0x1234 and DF kept, TTL 64, UDP, checksum 0x13d3, addresses swapped.
      {0x45, 0x00, 0x00, 0x4d, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x13, 0xd3,
       10, 99, 0, 53, 10, 0, 0, 2},
      // UDP: 53 -> 4660, length 57, no checksum.
      {0x00, 0x35, 0x12, 0x34, 0x00, 0x39, 0x00, 0x00},
      {0xab, 0xcd, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0},
      question(1),
      {0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04, 0, 0, 0, 0},
  });
}

TEST(WrapAnswer, GoldenPacket) {
  const auto query = testing::query_packet();
  const auto answer = synthesize_blocked_response(query_of(1));
  const auto wrapped = wrap_dns_response_in_ip(query, answer);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, golden_wrapped_a_answer());
  EXPECT_EQ(internet_checksum(std::span(*wrapped).first(20)), 0) << "header checksum verifies";
}

TEST(WrapAnswer, HeaderIsPlainWhateverTheQueryCarried) {
  const Bytes answer(30, 0x77);
  // A loose source route (type 0x83, 7 bytes) and an end-of-options byte: header length 28.
  testing::Ip routed;
  // IHL 7 is a 28-byte header: the 20 fixed bytes plus 8 option bytes. The query's UDP header
  // therefore starts at byte 28.
  routed.ihl = 7;
  routed.options = {0x83, 0x07, 0x04, 10, 1, 1, 1, 0x00};
  testing::Ip fragment;
  fragment.flags_fragment = 0x2000 | 0x0123;  // MF and an offset, DF clear
  testing::Ip df_and_fragment;
  df_and_fragment.flags_fragment = 0x6000 | 0x0001;
  const struct {
    const char* name;
    testing::Ip ip;
    std::uint8_t flags_byte;
  } cases[] = {{"source route", routed, 0x40}, {"fragment", fragment, 0x00}, {"DF and fragment", df_and_fragment, 0x40}};
  for (const auto& c : cases) {
    const auto query = testing::query_packet({}, c.ip);
    const auto w = wrap_dns_response_in_ip(query, answer);
    ASSERT_TRUE(w) << c.name;
    ASSERT_EQ(w->size(), 20u + 8u + 30u) << c.name;
    EXPECT_EQ((*w)[0], 0x45) << c.name;
    // The total length is 20 + 8 + 30 = 58 whatever the query's header length. The UDP length
    // checked just below is 8 + 30 = 38.
    EXPECT_EQ((*w)[2] << 8 | (*w)[3], 58) << c.name;
    EXPECT_EQ((*w)[6], c.flags_byte) << c.name;
    EXPECT_EQ((*w)[7], 0) << c.name;
    EXPECT_EQ(Bytes(w->begin() + 12, w->begin() + 20), (Bytes{10, 99, 0, 53, 10, 0, 0, 2})) << c.name;
    // The ports come from the query's UDP header, wherever its options put it.
    EXPECT_EQ(Bytes(w->begin() + 20, w->begin() + 26), (Bytes{0x00, 0x35, 0x12, 0x34, 0x00, 38})) << c.name;
    EXPECT_EQ(internet_checksum(std::span(*w).first(20)), 0) << c.name;
    EXPECT_EQ(Bytes(w->begin() + 28, w->end()), answer) << c.name;
  }
}

TEST(WrapAnswer, RefusesWhatCannotCarryAnAnswer) {
  const Bytes answer(12, 0);
  const auto good = testing::query_packet();
  // 28 bytes are an IPv4 header and a UDP header with nothing after them. One byte fewer is
  // refused.
  EXPECT_FALSE(wrap_dns_response_in_ip(Bytes(good.begin(), good.begin() + 27), answer)) << "27 bytes";
  EXPECT_TRUE(wrap_dns_response_in_ip(Bytes(good.begin(), good.begin() + 28), answer)) << "28 bytes";
  auto ihl4 = good;
  ihl4[0] = 0x44;
  EXPECT_FALSE(wrap_dns_response_in_ip(ihl4, answer)) << "header length 16";
  auto ihl15 = good;
  ihl15[0] = 0x4f;  // a 60-byte header: the ports would be bytes 60 to 63
  ihl15.resize(62);
  EXPECT_FALSE(wrap_dns_response_in_ip(ihl15, answer)) << "ports past the end";
  // With 27 bytes of headers and this answer, the total is 65535 - 27 + 28 = 65536, one over the
  // 16-bit IPv4 total length. The next call totals exactly 65535.
  EXPECT_FALSE(wrap_dns_response_in_ip(good, Bytes(65535 - 27, 0))) << "answer too large for IPv4";
  EXPECT_TRUE(wrap_dns_response_in_ip(good, Bytes(65535 - 28, 0))) << "largest answer";
}

TEST(ParseQuery, FieldsOfAQuery) {
  testing::Query q;
  q.labels = {"Ads", "EXAMPLE", "com"};
  q.qtype = 28;
  q.flags = 0x0100;
  q.arcount = 1;
  q.after_question = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};  // an EDNS OPT record
  const auto parsed = parse_dns_query(testing::dns_payload(q));
  ASSERT_TRUE(parsed);
  // The domain is lowercased and dotted, while the question bytes keep the sender's case.
  EXPECT_EQ(parsed->domain, "ads.example.com");
  EXPECT_EQ(parsed->transaction_id, 0xabcd);
  EXPECT_EQ(parsed->qtype, 28);
  EXPECT_EQ(parsed->qclass, 1);
  // Flags 0x0100 put opcode 0 in bits 11 to 14.
  EXPECT_EQ(parsed->opcode, 0);
  // The question exactly as sent, case included, and nothing of the EDNS record.
  const Bytes expected{3, 'A', 'd', 's', 7, 'E', 'X', 'A', 'M', 'P', 'L', 'E', 3, 'c', 'o', 'm', 0, 0, 28, 0, 1};
  EXPECT_EQ(parsed->question, expected);
}

TEST(ParseQuery, OnlyAsciiLettersFold) {
  testing::Query q;
  // U+212A KELVIN SIGN and U+00C9: folded by Unicode rules, not by DNS.
  q.labels = {"\xE2\x84\xAA" "ids", "\xC3\x89" "X"};
  const auto parsed = parse_dns_query(testing::dns_payload(q));
  ASSERT_TRUE(parsed);
  // Only "X" is lowered; the multi-byte sequences pass through unchanged.
  EXPECT_EQ(parsed->domain, "\xE2\x84\xAA" "ids.\xC3\x89" "x");
}

TEST(ParseQuery, Utf8Labels) {
  const struct {
    const char* name;
    std::string label;
    bool parsed;
  } cases[] = {
      {"two-byte", "caf\xC3\xA9", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"lone continuation", "a\x80", false},
      {"cut sequence", "a\xC3", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"0xff", "\xff", false},
  };
  // Each label is followed by "com", so only the label under test decides whether the query
  // parses.
  for (const auto& c : cases) {
    testing::Query q;
    q.labels = {c.label, "com"};
    EXPECT_EQ(parse_dns_query(testing::dns_payload(q)).has_value(), c.parsed) << c.name;
  }
}

TEST(IpPayload, ReturnsTheUdpPayloadByItsLength) {
  testing::Ip padded;
  padded.trailing = {0xee, 0xee, 0xee, 0xee};  // link padding past the IPv4 total length
  const auto packet = testing::query_packet({}, padded);
  // The payload ends where the UDP length says, so the four padding bytes after the datagram are
  // left out.
  const auto payload = dns_payload_of(packet);
  ASSERT_TRUE(payload);
  EXPECT_EQ(Bytes(payload->begin(), payload->end()), testing::dns_payload({}));
}

}  // namespace
}  // namespace corvane::dns_filter
