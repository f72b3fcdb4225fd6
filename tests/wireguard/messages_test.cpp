/*
 * Checks that parse_message accepts each message type only at its fixed size (transport data only
 * from a minimum size up) and only with the three bytes after the type set to zero. It also checks
 * that the parsed views read their fields from the right offsets and point into the input rather
 * than holding copies. Finally it checks that parse_ip_packet takes an IP packet's length from its
 * header, both inside a buffer padded past that length and when refusing claims the buffer can't
 * hold.
 */
#include "wireguard/messages.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::wireguard {
namespace {

std::vector<std::uint8_t> message(std::uint32_t type, std::size_t size) {
  std::vector<std::uint8_t> m(size, 0x5a);
  // The type is written little-endian, so for a small type bytes 1–3 become zero and the message
  // counts as well formed; below 4 bytes no type is written at all.
  if (size >= 4) put_u32_le(m.data(), type);
  return m;
}

TEST(Messages, SizesAndTypesTable) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> data;
    // This is the index into parse_message's variant, in the order initiation, response, cookie
    // reply, transport data; the "data" cases show that a 32-byte keepalive is the smallest
    // accepted, while 31 and 16 are refused.
    int variant;  // -1: refused
  } cases[] = {
      {"empty", {}, -1},
      {"three bytes", {1, 0, 0}, -1},
      {"initiation", message(1, 148), 0},
      {"initiation short", message(1, 147), -1},
      {"initiation long", message(1, 149), -1},
      {"response", message(2, 92), 1},
      {"response short", message(2, 91), -1},
      {"response long", message(2, 93), -1},
      {"cookie", message(3, 64), 2},
      {"cookie short", message(3, 63), -1},
      {"cookie long", message(3, 65), -1},
      {"keepalive", message(4, 32), 3},
      {"data", message(4, 1452), 3},
      {"data without tag", message(4, 31), -1},
      {"data header only", message(4, 16), -1},
      {"type 0", message(0, 148), -1},
      {"type 5", message(5, 148), -1},
      {"reserved byte set", [] { auto m = message(1, 148); m[1] = 1; return m; }(), -1},
      {"huge type", message(0xffffffff, 64), -1},
  };
  for (const auto& c : cases) {
    const auto r = parse_message(c.data);
    if (c.variant < 0) {
      EXPECT_FALSE(r.has_value()) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(static_cast<int>(r->index()), c.variant) << c.name;
    }
  }
}

TEST(Messages, FieldsComeFromTheirOffsets) {
  // A 48-byte transport message: a 16-byte header (type, receiver index, counter) followed by 32
  // encrypted bytes.
  auto m = message(4, 48);
  put_u32_le(m.data() + 4, 0x11223344);
  put_u64_le(m.data() + 8, 0x0102030405060708ull);
  const auto r = parse_message(m);
  ASSERT_TRUE(r);
  const auto& d = std::get<TransportDataView>(*r);
  EXPECT_EQ(d.receiver_index, 0x11223344u);
  EXPECT_EQ(d.counter, 0x0102030405060708ull);
  EXPECT_EQ(d.encrypted.size(), 32u);
  // The view points into m itself rather than holding a copy, so it is only valid while m lives.
  EXPECT_EQ(d.encrypted.data(), m.data() + 16);

  auto resp = message(2, 92);
  put_u32_le(resp.data() + 4, 7);
  put_u32_le(resp.data() + 8, 9);
  const auto rr = parse_message(resp);
  ASSERT_TRUE(rr);
  const auto& v = std::get<HandshakeResponseView>(*rr);
  EXPECT_EQ(v.sender_index, 7u);
  EXPECT_EQ(v.receiver_index, 9u);
  // mac2 is the last 16 bytes of the response, so its end lies exactly at the end of the message.
  EXPECT_EQ(v.mac2.data() + 16, resp.data() + resp.size());
}

TEST(Messages, IpLengthTable) {
  // Byte 0 holds version 4 and the header length in 32-bit words; bytes 2–3 hold the claimed total
  // length, big-endian.
  auto v4 = [](std::size_t buf, std::size_t claimed, std::uint8_t ihl = 5) {
    std::vector<std::uint8_t> p(buf, 0);
    if (buf > 0) p[0] = static_cast<std::uint8_t>(0x40 | ihl);
    if (buf > 3) p[2] = static_cast<std::uint8_t>(claimed >> 8), p[3] = static_cast<std::uint8_t>(claimed);
    return p;
  };
  // Bytes 4–5 hold the payload length, big-endian; the expected packet length adds the 40-byte
  // header, so v6(112, 60) must give 100.
  auto v6 = [](std::size_t buf, std::size_t payload) {
    std::vector<std::uint8_t> p(buf, 0);
    if (buf > 0) p[0] = 0x60;
    if (buf > 5) p[4] = static_cast<std::uint8_t>(payload >> 8), p[5] = static_cast<std::uint8_t>(payload);
    return p;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> p;
    std::optional<std::size_t> length;
  } cases[] = {
      {"v4 exact", v4(60, 60), 60},
      {"v4 padded to 16", v4(64, 60), 60},
      {"v4 claims more", v4(60, 61), std::nullopt},
      {"v4 claims less than header", v4(60, 19), std::nullopt},
      {"v4 short header", v4(19, 19), std::nullopt},
      {"v4 bad ihl", v4(60, 60, 4), std::nullopt},
      {"v4 total below ihl", v4(60, 22, 6), std::nullopt},
      {"v6 exact", v6(100, 60), 100},
      {"v6 padded", v6(112, 60), 100},
      {"v6 claims more", v6(100, 61), std::nullopt},
      {"v6 short header", v6(39, 0), std::nullopt},
      {"v6 max claim", v6(64, 0xffff), std::nullopt},
      {"version 5", {0x50, 0, 0, 20}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_ip_packet(c.p);
    // The length must come from the header and not from the buffer: v4(64, 60) gives 60, and a
    // claim larger than the buffer gives nothing.
    EXPECT_EQ(r.has_value(), c.length.has_value()) << c.name;
    if (r && c.length) {
      EXPECT_EQ(r->length, *c.length) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane::wireguard
