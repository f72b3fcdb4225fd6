/*
 * Checks the bonding wire format two ways. The 16-byte header is written and read, and control
 * messages are encoded, sized, decoded and wrapped into whole datagrams. Golden hex strings fix
 * each byte, and `hex` turns them into byte vectors. Reading a header returns a variant of header
 * or `IoError`, writing returns an optional error, and `decode` returns an optional message.
 * Truncated data, out-of-range values and short buffers are checked for refusal.
 */
#include "relay_common/bonding.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace rc = corvane::relay_common;

namespace {

// Spaces are skipped and digits are read in base-16 pairs. An odd final digit is dropped, and a
// non-hex pair throws from `stoul`.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// An empty optional from `write_to` means success.
std::vector<std::uint8_t> header_bytes(const rc::BondingHeader& h) {
  std::vector<std::uint8_t> out(rc::HEADER_SIZE);
  EXPECT_FALSE(h.write_to(out).has_value());
  return out;
}

// On failure it still returns a default header, so the caller's comparison fails instead of
// throwing.
rc::BondingHeader read_ok(std::span<const std::uint8_t> in) {
  auto r = rc::BondingHeader::read_from(in);
  EXPECT_TRUE(std::holds_alternative<rc::BondingHeader>(r));
  return std::holds_alternative<rc::BondingHeader>(r) ? std::get<rc::BondingHeader>(r) : rc::BondingHeader{};
}

const rc::SessionToken TOKEN = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// An announce on channel id 1 over Ethernet with mode 0.
rc::ChannelAnnounce announce(std::string name) {
  return {TOKEN, {1, std::move(name), rc::InterfaceType::Ethernet}, 0};
}

}  // namespace

TEST(BondingHeader, GoldenBytesBothWays) {
  struct Case {
    const char* what;
    rc::BondingHeader header;
    const char* bytes;
  };
  // Header fields are big-endian, in the order magic, kind, channel, seq, `reserved1`,
  // `payload_len`, `reserved2`. For example, length 100 becomes 00 64.
  const Case cases[] = {
      {"data, channel 1, seq 5, 100 bytes", {0xB0, 0, 1, 5, 0, 100, 0}, "B0 00 0001 00000005 00000000 0064 0000"},
      {"redundant copy on channel 2", {0xB0, 1, 2, 5, 0, 100, 0}, "B0 01 0002 00000005 00000000 0064 0000"},
      {"ping on channel 3", {0xB0, 2, 3, 0, 0, 10, 0}, "B0 02 0003 00000000 00000000 000A 0000"},
      {"announce header", {0xB0, 2, 1, 0, 0, 41, 0}, "B0 02 0001 00000000 00000000 0029 0000"},
      {"every field wide", {0xB0, 7, 0xFEDC, 0xFFFFFFFF, 0x01020304, 0xFFFF, 0xA1B2},
       "B0 07 FEDC FFFFFFFF 01020304 FFFF A1B2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(header_bytes(c.header), hex(c.bytes));
    EXPECT_EQ(read_ok(hex(c.bytes)), c.header);
  }
}

TEST(BondingHeader, WriteLeavesTailAndRefusesShortBuffer) {
  // Writing touches only the first 16 bytes, so the last four of a 20-byte buffer keep 0xEE.
  std::vector<std::uint8_t> buf(20, 0xEE);
  EXPECT_FALSE((rc::BondingHeader{0xB0, 0, 1, 5, 0, 100, 0}.write_to(buf)).has_value());
  EXPECT_EQ(std::vector(buf.begin() + 16, buf.end()), std::vector<std::uint8_t>(4, 0xEE));

  // A 15-byte buffer gives `InvalidInput` and is left untouched.
  std::vector<std::uint8_t> small(15, 0xEE);
  const auto err = rc::BondingHeader{}.write_to(small);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, (rc::IoError{rc::IoErrorKind::InvalidInput, "Buffer too small for header"}));
  EXPECT_EQ(small, std::vector<std::uint8_t>(15, 0xEE));
}

TEST(BondingHeader, ReadChecksLengthBeforeMagicAndMasksKind) {
  const auto data = hex("B0 02 0003 00000000 00000000 000A 0000");
  // Every length from 0 to 15 gives `UnexpectedEof`, even with a wrong first byte, so the length
  // check comes before the magic check.
  for (std::size_t n = 0; n < 16; ++n) {
    auto cut = std::vector(data.begin(), data.begin() + n);
    if (n > 0) cut[0] = 0x42;  // a bad magic still reports the length first
    const auto r = rc::BondingHeader::read_from(cut);
    ASSERT_TRUE(std::holds_alternative<rc::IoError>(r)) << n;
    EXPECT_EQ(std::get<rc::IoError>(r), (rc::IoError{rc::IoErrorKind::UnexpectedEof, "Data too short for header"}));
  }
  auto bad = data;
  bad[0] = 0xB1;
  const auto r = rc::BondingHeader::read_from(bad);
  ASSERT_TRUE(std::holds_alternative<rc::IoError>(r));
  EXPECT_EQ(std::get<rc::IoError>(r), (rc::IoError{rc::IoErrorKind::InvalidData, "Invalid magic byte"}));

  struct Case {
    std::uint8_t byte1, kind;
  };
  // The kind keeps only the low three bits of byte 1. For example, 0x0A gives 2, 0xFF gives 7 and
  // 0xF8 gives 0.
  for (const auto c : {Case{0x0A, 2}, Case{0xFF, 7}, Case{0x01, 1}, Case{0xF8, 0}}) {
    auto d = data;
    d[1] = c.byte1;
    EXPECT_EQ(read_ok(d).kind, c.kind) << int(c.byte1);
  }

  // Reserved fields are kept as read; a payload length past the data is the caller's concern.
  const auto odd = read_ok(hex("B0 00 0001 00000001 DEADBEEF 03E8 CAFE"));
  // The `payload_len` of 1000 is accepted although no payload follows.
  EXPECT_EQ(odd.reserved1, 0xDEADBEEFu);
  EXPECT_EQ(odd.reserved2, 0xCAFE);
  EXPECT_EQ(odd.payload_len, 1000);
}

TEST(ControlMessage, GoldenEncodingsAndSizes) {
  struct Case {
    const char* what;
    rc::ControlMessage message;
    const char* bytes;
  };
  // Control messages are little-endian and start with a 4-byte variant index: announce 0, notice
  // 1, ping 2, pong 3. An announce is index, token, 2-byte channel id, 8-byte name length, name
  // bytes, 4-byte interface type and 4-byte mode.
  const Case cases[] = {
      {"ping, timestamp 0x01020304", rc::Ping{3, 0x01020304}, "02000000 0300 04030201"},
      {"pong", rc::Pong{0x0102, 0xA0B0C0D0, 0x11223344}, "03000000 0201 D0C0B0A0 44332211"},
      {"notice", rc::ChannelNotice{0xBEEF}, "01000000 EFBE"},
      {"announce en0", announce("en0"),
       "00000000 00112233445566778899AABBCCDDEEFF 0100 0300000000000000 656E30 00000000 00000000"},
      {"announce empty name", announce(""),
       "00000000 00112233445566778899AABBCCDDEEFF 0100 0000000000000000 00000000 00000000"},
      {"announce wlan0 WiFi mode 2",
       rc::ChannelAnnounce{TOKEN, {0x0203, "wlan0", rc::InterfaceType::WiFi}, 2},
       "00000000 00112233445566778899AABBCCDDEEFF 0302 0500000000000000 776C616E30 01000000 02000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = hex(c.bytes);
    EXPECT_EQ(rc::encode(c.message), bytes);
    EXPECT_EQ(rc::encoded_size(c.message), bytes.size());
    EXPECT_EQ(rc::decode(bytes), c.message);
  }
  // An announce takes 4+16+2+8+4+4 = 38 bytes plus the name. A ping is 4+2+4 = 10 bytes and a pong
  // is 4+2+4+4 = 14.
  EXPECT_EQ(rc::encode(announce("")).size(), 38u);
  EXPECT_EQ(rc::encode(announce("en0")).size(), 41u);
  EXPECT_EQ(rc::encode(rc::Ping{}).size(), 10u);
  EXPECT_EQ(rc::encode(rc::Pong{}).size(), 14u);
}

TEST(ControlMessage, WholeDatagramsMatchTheWire) {
  // The header has kind 2, the given channel, and `payload_len` set to the encoded size: 0x000A =
  // 10 for this ping, and 0x0029 = 41 for the announce below.
  EXPECT_EQ(rc::control_datagram(3, rc::Ping{3, 0x01020304}),
            hex("B0 02 0003 00000000 00000000 000A 0000  02000000 0300 04030201"));
  const auto d = rc::control_datagram(1, announce("en0"));
  ASSERT_EQ(d.size(), 16u + 41u);
  EXPECT_EQ(std::vector(d.begin(), d.begin() + 16), hex("B0 02 0001 00000000 00000000 0029 0000"));
}

TEST(ControlMessage, DecodeFailsAtEveryTruncation) {
  const rc::ControlMessage messages[] = {announce("en0"), rc::ChannelNotice{7}, rc::Ping{3, 9}, rc::Pong{1, 2, 3}};
  for (const auto& m : messages) {
    // Each proper prefix must fail, so `decode` never reads a field past the data.
    const auto bytes = rc::encode(m);
    for (std::size_t n = 0; n < bytes.size(); ++n)
      EXPECT_FALSE(rc::decode(std::span(bytes).first(n)).has_value()) << m.index() << " cut at " << n;
    // Trailing bytes are ignored.
    auto longer = bytes;
    // Bytes after a complete message are ignored.
    longer.insert(longer.end(), {0xFF, 0x00, 0x13});
    EXPECT_EQ(rc::decode(longer), m);
  }
}

TEST(ControlMessage, DecodeRejectsOutOfRangeValues) {
  const auto good = rc::encode(announce("en0"));
  struct Case {
    const char* what;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"variant 4", 0, {0x04, 0, 0, 0}},
      {"variant with a high byte", 0, {0x00, 0, 0, 1}},
      {"interface type 4", 33, {0x04}},
      {"mode 3", 37, {0x03}},
      {"name length past the data", 22, {0x04}},
      {"huge name length", 22, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"name not UTF-8", 30, {0xC0}},
  };
  // The offsets follow the en0 layout: variant at 0, name length at 22, name at 30, interface type
  // at 33 and mode at 37. A name length of 4 would need 42 bytes where only 41 exist, and the
  // all-0xFF length must also fail.
  for (const auto& c : cases) {
    auto bad = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(c.offset));
    EXPECT_FALSE(rc::decode(bad).has_value()) << c.what;
  }
}
