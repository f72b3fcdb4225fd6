// Two engines talking to each other in-process, with a hand-driven clock.
#include "wireguard/messages.hpp"
#include "wireguard/tunnel.hpp"

#include "wireguard/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace corvane::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::bytes_of;
using testing::ipv4_packet;
using testing::ipv6_packet;
using Kind = TunnResult::Kind;

// A client (a) and a server (b) with their own clocks, moved together.
class Pair : public ::testing::Test {
 protected:
  // Each test starts with two tunnels that have no load hook; a test that needs one calls make
  // again.
  void SetUp() override { make(); }

  // New keys on each call, so any packets from an earlier pair no longer authenticate.
  void make(std::function<bool()> b_under_load = {}) {
    a_key = generate_private_key();
    b_key = generate_private_key();
    a = make_tunnel(a_key, public_key_of(b_key), 1, {});
    b = make_tunnel(b_key, public_key_of(a_key), 2, std::move(b_under_load));
  }

  // Both tunnels share the one FakeClock, so advance moves their time together; index is the local
  // index a peer puts in the packets it sends back.
  std::unique_ptr<Tunnel> make_tunnel(const SecretKey& priv, const PublicKey& peer, std::uint32_t index,
                                      std::function<bool()> under_load) {
    TunnelConfig cfg;
    cfg.private_key = priv;
    cfg.peer_public_key = peer;
    cfg.local_index = index;
    cfg.clock = clock;
    cfg.under_load = std::move(under_load);
    auto t = Tunnel::create(std::move(cfg));
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }

  void advance(std::chrono::nanoseconds d) { clock->advance(d); }

  // Full handshake a -> b, including the confirming keepalive.
  void handshake() {
    // Four messages: a initiates, b responds, a's keepalive confirms the session for b; afterwards
    // neither side may still hold queued packets.
    auto init = a->format_handshake_initiation(abuf);
    ASSERT_EQ(init.kind, Kind::WriteToNetwork);
    auto resp = b->decapsulate(init.packet, bbuf);
    ASSERT_EQ(resp.kind, Kind::WriteToNetwork) << describe(resp);
    auto confirm = a->decapsulate(resp.packet, abuf);
    ASSERT_EQ(confirm.kind, Kind::WriteToNetwork) << describe(confirm);
    auto done = b->decapsulate(confirm.packet, bbuf);
    ASSERT_EQ(done.kind, Kind::Done) << describe(done);
    ASSERT_EQ(a->drain_queued(abuf).kind, Kind::Done);
    ASSERT_EQ(b->drain_queued(bbuf).kind, Kind::Done);
  }

  // Sends `p` from `from` to `to` and returns what `to` made of it.
  TunnResult send(Tunnel& from, std::vector<std::uint8_t>& from_buf, Tunnel& to,
                  std::vector<std::uint8_t>& to_buf, const std::vector<std::uint8_t>& p) {
    // An encapsulation that did not produce a datagram is returned as it is, so the caller sees
    // its error or Done instead of a result from the peer.
    auto out = from.encapsulate(p, from_buf);
    EXPECT_EQ(out.kind, Kind::WriteToNetwork) << describe(out);
    if (out.kind != Kind::WriteToNetwork) return out;
    return to.decapsulate(out.packet, to_buf);
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  SecretKey a_key, b_key;
  std::unique_ptr<Tunnel> a, b;
  // 65536 bytes is more than any datagram in these tests, so only the tests that pass smaller
  // buffers meet DestinationBufferTooSmall.
  std::vector<std::uint8_t> abuf = std::vector<std::uint8_t>(65536);
  std::vector<std::uint8_t> bbuf = std::vector<std::uint8_t>(65536);
};

TEST_F(Pair, HandshakeThenPacketsBothWaysAndBothFamilies) {
  EXPECT_EQ(a->stats().handshakes_completed, 0u);
  handshake();
  EXPECT_TRUE(a->stats().has_current_session);
  EXPECT_TRUE(b->stats().has_current_session);
  EXPECT_EQ(a->stats().handshakes_completed, 1u);
  // b's count only rises once a's keepalive confirms the session, which is why the check comes
  // after handshake() and not after the response.
  EXPECT_EQ(b->stats().handshakes_completed, 1u) << "the responder counts once the session is confirmed";

  // 20 is a bare header with no payload; 21 and 100 need padding; 1420 is a full-size packet.
  for (std::size_t size : {20u, 21u, 100u, 1420u}) {
    const auto p = ipv4_packet(size);
    auto r = send(*a, abuf, *b, bbuf, p);
    ASSERT_EQ(r.kind, Kind::WriteToTunnelV4) << describe(r);
    EXPECT_EQ(bytes_of(r), p);
    // The source is read from the decrypted header, bytes 12–15 as set by ipv4_packet.
    EXPECT_EQ(std::vector<std::uint8_t>(r.source.begin(), r.source.end()),
              (std::vector<std::uint8_t>{10, 99, 0, 2}));
  }
  const auto p6 = ipv6_packet(77);
  auto r6 = send(*b, bbuf, *a, abuf, p6);
  ASSERT_EQ(r6.kind, Kind::WriteToTunnelV6) << describe(r6);
  EXPECT_EQ(bytes_of(r6), p6);
  EXPECT_EQ(r6.source.size(), 16u);
}

TEST_F(Pair, DatagramSizesArePaddedToSixteen) {
  handshake();
  for (std::size_t size : {20u, 33u, 1420u}) {
    auto out = a->encapsulate(ipv4_packet(size), abuf);
    ASSERT_EQ(out.kind, Kind::WriteToNetwork);
    // Header 16 + payload rounded up to 16 + tag 16: size 33 gives 16 + 48 + 16 = 80, size 20
    // gives 64, size 1420 gives 1456.
    EXPECT_EQ(out.packet.size(), 16 + ((size + 15) / 16) * 16 + 16);
  }
}

TEST_F(Pair, EveryPacketQueuedBeforeTheHandshakeIsDelivered) {
  std::vector<std::vector<std::uint8_t>> sent;
  TunnResult init;
  // With no session, the first encapsulate holds its packet and returns an initiation; the later
  // ones are only held.
  for (int i = 0; i < 5; ++i) {
    sent.push_back(ipv4_packet(40 + i, static_cast<std::uint8_t>(i)));
    auto r = a->encapsulate(sent.back(), abuf);
    if (i == 0) {
      ASSERT_EQ(r.kind, Kind::WriteToNetwork);  // the initiation
      EXPECT_EQ(r.packet.size(), HANDSHAKE_INITIATION_SIZE);
      init = r;
    } else {
      EXPECT_EQ(r.kind, Kind::Done) << "a handshake is already under way";
    }
  }
  std::vector<std::uint8_t> init_copy(init.packet.begin(), init.packet.end());
  // Note: abuf was reused by the later calls only when they produced output; they did not.
  auto resp = b->decapsulate(init_copy, bbuf);
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
  std::vector<std::vector<std::uint8_t>> delivered;
  // a's reply to the response is the first held packet rather than a bare keepalive, and that
  // packet also confirms the session for b.
  auto first = a->decapsulate(resp.packet, abuf);
  ASSERT_EQ(first.kind, Kind::WriteToNetwork);
  auto got = b->decapsulate(first.packet, bbuf);
  ASSERT_EQ(got.kind, Kind::WriteToTunnelV4);
  delivered.push_back(bytes_of(got));
  for (;;) {
    // drain_queued hands out one held packet per call until it returns Done.
    auto more = a->drain_queued(abuf);
    if (more.kind == Kind::Done) break;
    ASSERT_EQ(more.kind, Kind::WriteToNetwork);
    auto g = b->decapsulate(more.packet, bbuf);
    ASSERT_EQ(g.kind, Kind::WriteToTunnelV4);
    delivered.push_back(bytes_of(g));
  }
  // Every held packet arrives, in the order it was sent.
  EXPECT_EQ(delivered, sent);
  EXPECT_EQ(a->stats().queued_packets, 0u);
}

// With the engine used from two threads, a packet from the device can arrive after the session
// is up but before the receiving side drained the held packets: it must not overtake them.
TEST_F(Pair, PacketSentBeforeTheQueueIsDrainedGoesBehindTheHeldPackets) {
  std::vector<std::vector<std::uint8_t>> sent;
  TunnResult init;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(ipv4_packet(40 + i, static_cast<std::uint8_t>(i)));
    auto r = a->encapsulate(sent.back(), abuf);
    if (i == 0) init = r;
  }
  ASSERT_EQ(init.kind, Kind::WriteToNetwork);
  std::vector<std::uint8_t> init_copy(init.packet.begin(), init.packet.end());
  auto resp = b->decapsulate(init_copy, bbuf);
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
  std::vector<std::vector<std::uint8_t>> delivered;
  // Takes a datagram from a, checks b decrypts it to an IPv4 packet, and records that packet in
  // delivered.
  auto deliver = [&](const TunnResult& r) {
    ASSERT_EQ(r.kind, Kind::WriteToNetwork) << describe(r);
    auto g = b->decapsulate(r.packet, bbuf);
    ASSERT_EQ(g.kind, Kind::WriteToTunnelV4) << describe(g);
    delivered.push_back(bytes_of(g));
  };
  ASSERT_NO_FATAL_FAILURE(deliver(a->decapsulate(resp.packet, abuf)));  // held packet 0

  // Not drained yet: the new packet joins the queue, the oldest held one goes out.
  sent.push_back(ipv4_packet(60, 9));
  ASSERT_NO_FATAL_FAILURE(deliver(a->encapsulate(sent.back(), abuf)));
  // The queue held packets 1 and 2; the new packet joined behind them and packet 1 went out, which
  // leaves 2 and the new one.
  EXPECT_EQ(a->stats().queued_packets, 2u);
  for (;;) {
    auto more = a->drain_queued(abuf);
    if (more.kind == Kind::Done) break;
    ASSERT_NO_FATAL_FAILURE(deliver(more));
  }
  EXPECT_EQ(delivered, sent);
  // Once drained, packets go straight out again.
  sent.push_back(ipv4_packet(70, 10));
  ASSERT_NO_FATAL_FAILURE(deliver(a->encapsulate(sent.back(), abuf)));
  EXPECT_EQ(delivered, sent);
  EXPECT_EQ(a->stats().queued_packets, 0u);
}

TEST_F(Pair, QueueIsBoundedAndDropsTheOldest) {
  // Three more than the bound; each packet is filled with its index, so the fill of the first
  // survivor shows how many were dropped.
  const std::size_t n = MAX_QUEUED_PACKETS + 3;
  std::vector<std::uint8_t> init;
  for (std::size_t i = 0; i < n; ++i) {
    // i % 200 keeps each packet at least 20 bytes long and keeps the sizes varied.
    auto p = ipv4_packet(20 + (i % 200), static_cast<std::uint8_t>(i));
    auto r = a->encapsulate(p, abuf);
    if (i == 0) init.assign(r.packet.begin(), r.packet.end());
  }
  EXPECT_EQ(a->stats().queued_packets, MAX_QUEUED_PACKETS);
  auto resp = b->decapsulate(init, bbuf);
  auto out = a->decapsulate(resp.packet, abuf);
  std::size_t count = 0;
  std::uint8_t first_fill = 0;
  while (out.kind == Kind::WriteToNetwork) {
    auto g = b->decapsulate(out.packet, bbuf);
    ASSERT_EQ(g.kind, Kind::WriteToTunnelV4);
    // Byte 20 is the first payload byte, which still holds the fill value.
    if (count == 0) first_fill = g.packet[20];
    ++count;
    out = a->drain_queued(abuf);
  }
  EXPECT_EQ(count, MAX_QUEUED_PACKETS);
  EXPECT_EQ(first_fill, 3) << "the three oldest packets were dropped";
}

TEST_F(Pair, ResponderHoldsPacketsUntilTheInitiatorConfirms) {
  auto init = a->format_handshake_initiation(abuf);
  auto resp = b->decapsulate(init.packet, bbuf);
  std::vector<std::uint8_t> resp_copy(resp.packet.begin(), resp.packet.end());
  // The server has data before the client's first packet arrives: it may not use the session yet.
  const auto p = ipv4_packet(64, 7);
  // b has answered but not yet heard from a, so the packet is held and nothing is sent.
  EXPECT_EQ(b->encapsulate(p, bbuf).kind, Kind::Done);
  EXPECT_EQ(b->stats().queued_packets, 1u);
  auto keepalive = a->decapsulate(resp_copy, abuf);
  ASSERT_EQ(keepalive.kind, Kind::WriteToNetwork);
  // A keepalive has no payload, so it is the smallest data message.
  EXPECT_EQ(keepalive.packet.size(), DATA_MIN_SIZE);
  EXPECT_EQ(b->decapsulate(keepalive.packet, bbuf).kind, Kind::Done);
  // Once confirmed, b releases the held packet through drain_queued.
  auto flushed = b->drain_queued(bbuf);
  ASSERT_EQ(flushed.kind, Kind::WriteToNetwork);
  auto g = a->decapsulate(flushed.packet, abuf);
  ASSERT_EQ(g.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(bytes_of(g), p);
  EXPECT_EQ(b->drain_queued(bbuf).kind, Kind::Done);
}

TEST_F(Pair, CookieReplyUnderLoadThenMac2Accepted) {
  bool loaded = true;
  // make is called again so that b asks the hook; loaded is read at each call.
  make([&] { return loaded; });
  const std::array<std::uint8_t, 6> src{10, 77, 0, 1, 0xca, 0xfe};
  auto init = a->format_handshake_initiation(abuf);
  // Under load, an initiation without a valid mac2 gets a cookie reply and no session is started.
  auto cookie = b->decapsulate(init.packet, bbuf, src);
  ASSERT_EQ(cookie.kind, Kind::WriteToNetwork);
  ASSERT_EQ(cookie.packet.size(), COOKIE_REPLY_SIZE);
  EXPECT_FALSE(b->stats().has_current_session);
  // a takes in the cookie and produces nothing to send.
  EXPECT_EQ(a->decapsulate(cookie.packet, abuf).kind, Kind::Done);

  // The retransmission carries mac2 and gets through.
  advance(REKEY_TIMEOUT + 400ms);
  // The retransmission due after REKEY_TIMEOUT plus jitter, now carrying a mac2 made with the
  // cookie.
  auto retry = a->update_timers(abuf);
  ASSERT_EQ(retry.kind, Kind::WriteToNetwork);
  std::vector<std::uint8_t> retry_copy(retry.packet.begin(), retry.packet.end());
  // From another address the same mac2 does not count.
  const std::array<std::uint8_t, 6> other{10, 77, 0, 9, 0xca, 0xfe};
  // The cookie is bound to the sender's address bytes, so from other the mac2 fails and another
  // cookie reply comes back.
  auto again = b->decapsulate(retry_copy, bbuf, other);
  ASSERT_EQ(again.kind, Kind::WriteToNetwork);
  EXPECT_EQ(again.packet.size(), COOKIE_REPLY_SIZE);
  auto resp = b->decapsulate(retry_copy, bbuf, src);
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork) << describe(resp);
  EXPECT_EQ(resp.packet.size(), HANDSHAKE_RESPONSE_SIZE);
  auto confirm = a->decapsulate(resp.packet, abuf);
  ASSERT_EQ(confirm.kind, Kind::WriteToNetwork);
  EXPECT_EQ(b->decapsulate(confirm.packet, bbuf, src).kind, Kind::Done);
  EXPECT_TRUE(b->stats().has_current_session);
}

TEST_F(Pair, ForgedCookieReplyIsRefused) {
  auto init = a->format_handshake_initiation(abuf);
  std::vector<std::uint8_t> fake(COOKIE_REPLY_SIZE, 0x11);
  put_u32_le(fake.data(), 3);
  // The receiver index is a's pending sender index taken from the initiation, so the fake gets as
  // far as decryption and fails on its tag.
  put_u32_le(fake.data() + 4, get_u32_le(init.packet.data() + 4));
  EXPECT_EQ(a->decapsulate(fake, abuf).error, WireGuardError::InvalidAeadTag);
  put_u32_le(fake.data() + 4, 0xdeadbeef);
  // An index that matches no handshake is refused before any decryption, with WrongIndex.
  EXPECT_EQ(a->decapsulate(fake, abuf).error, WireGuardError::WrongIndex);
}

TEST_F(Pair, HandshakeMessagesAreCheckedTable) {
  auto init = a->format_handshake_initiation(abuf);
  const std::vector<std::uint8_t> good(init.packet.begin(), init.packet.end());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> msg;
    WireGuardError error;
  };
  // Toggles the lowest bit of one byte of a copy, leaving good unchanged.
  auto flipped = [&](std::size_t pos) {
    auto m = good;
    m[pos] ^= 1;
    return m;
  };
  // Changes in the ephemeral key, the static field and mac1 itself are all reported as InvalidMac;
  // a one-byte-short message fails on length instead.
  const Case cases[] = {
      {"ephemeral changed", flipped(8), WireGuardError::InvalidMac},
      {"static changed", flipped(50), WireGuardError::InvalidMac},
      {"mac1 changed", flipped(120), WireGuardError::InvalidMac},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1), WireGuardError::IncorrectPacketLength},
  };
  for (const auto& c : cases) {
    auto r = b->decapsulate(c.msg, bbuf);
    EXPECT_EQ(r.kind, Kind::Error) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name << ": " << describe(r);
  }
  // mac2 is not checked unless under load, so the original still goes through after all that.
  EXPECT_EQ(b->decapsulate(good, bbuf).kind, Kind::WriteToNetwork);
  // Replaying it is refused by its timestamp.
  advance(1s);
  EXPECT_EQ(b->decapsulate(good, bbuf).error, WireGuardError::InvalidTai64nTimestamp);
}

TEST_F(Pair, InitiationFromAnotherKeyIsRefused) {
  const SecretKey stranger = generate_private_key();
  // c uses index 3 and a key that b was not set up with.
  auto c = make_tunnel(stranger, public_key_of(b_key), 3, {});
  auto init = c->format_handshake_initiation(abuf);
  EXPECT_EQ(b->decapsulate(init.packet, bbuf).error, WireGuardError::WrongKey);
}

TEST_F(Pair, InitiationsFasterThanTheRateAreAFlood) {
  auto i1 = a->format_handshake_initiation(abuf);
  ASSERT_EQ(b->decapsulate(i1.packet, bbuf).kind, Kind::WriteToNetwork);
  advance(17ms);  // a newer timestamp (16.8 ms granularity), but within 20 ms
  // force_resend makes a build a new initiation while the first one is still pending.
  auto i2 = a->format_handshake_initiation(abuf, true);
  EXPECT_EQ(b->decapsulate(i2.packet, bbuf).error, WireGuardError::HandshakeFlood);
}

TEST_F(Pair, DataPacketFaultsTable) {
  handshake();
  auto out = a->encapsulate(ipv4_packet(100), abuf);
  const std::vector<std::uint8_t> good(out.packet.begin(), out.packet.end());
  // Applies f to a copy of good, so every case starts from the same datagram.
  auto with = [&](auto f) {
    auto m = good;
    f(m);
    return m;
  };
  // The good packet is the first after the confirming keepalive; setting counter byte 8 to zero
  // names a counter already seen, while other counter changes alter the nonce and fail on the tag.
  const struct {
    const char* name;
    std::vector<std::uint8_t> msg;
    WireGuardError error;
  } cases[] = {
      {"ciphertext flipped", with([](auto& m) { m[40] ^= 1; }), WireGuardError::InvalidAeadTag},
      {"tag flipped", with([](auto& m) { m.back() ^= 1; }), WireGuardError::InvalidAeadTag},
      {"counter changed", with([](auto& m) { m[9] ^= 1; }), WireGuardError::InvalidAeadTag},
      {"counter of a seen packet", with([](auto& m) { m[8] = 0; }), WireGuardError::DuplicateCounter},
      {"unknown index", with([](auto& m) { m[4] ^= 0x80; }), WireGuardError::WrongIndex},
      {"counter at limit", with([](auto& m) { put_u64_le(m.data() + 8, ~0ull); }), WireGuardError::InvalidCounter},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1), WireGuardError::InvalidAeadTag},
  };
  for (const auto& c : cases) EXPECT_EQ(b->decapsulate(c.msg, bbuf).error, c.error) << c.name;
  // good is still accepted after all the faults, so none of the refused copies used up its
  // counter; the second time it is a duplicate.
  EXPECT_EQ(b->decapsulate(good, bbuf).kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(b->decapsulate(good, bbuf).error, WireGuardError::DuplicateCounter);
}

TEST_F(Pair, DecryptedPacketIsTrimmedToItsClaimedLength) {
  handshake();
  // A 64-byte IPv4 packet whose header claims 50: the 14 bytes of trailing junk are cut.
  auto p = ipv4_packet(64);
  // Bytes 2–3 of the header set a claim of 50 bytes.
  p[2] = 0, p[3] = 50;
  auto r = send(*a, abuf, *b, bbuf, p);
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(r.packet.size(), 50u);

  // Claims more than it carries, or is no IP at all: dropped.
  auto longer = ipv4_packet(64);
  longer[3] = 65;
  EXPECT_EQ(send(*a, abuf, *b, bbuf, longer).error, WireGuardError::InvalidPacket);
  std::vector<std::uint8_t> junk(48, 0x00);
  // 48 zero bytes: version 0, so this is not an IP packet.
  EXPECT_EQ(send(*a, abuf, *b, bbuf, junk).error, WireGuardError::InvalidPacket);
  // 70 bytes travel padded to 80: a claim up to 80 is trimmed, beyond it dropped.
  auto v6 = ipv6_packet(30);
  // 40 + 41 = 81 claimed, one byte more than the 80 that arrived after padding.
  v6[5] = 41;
  EXPECT_EQ(send(*a, abuf, *b, bbuf, v6).error, WireGuardError::InvalidPacket);
}

// A held packet is what gets written, so it is what must fit: a buffer that fits the new small
// packet but not the large held one is refused, and no held packet is lost by a short buffer.
TEST_F(Pair, HeldPacketsAreCheckedAgainstTheBufferAndNeverLost) {
  const auto big = ipv4_packet(1400, 1);
  const auto small_packet = ipv4_packet(40, 2);
  auto init = a->encapsulate(big, abuf);
  ASSERT_EQ(init.kind, Kind::WriteToNetwork);
  std::vector<std::uint8_t> init_copy(init.packet.begin(), init.packet.end());
  auto resp = b->decapsulate(init_copy, bbuf);
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
  // The response is consumed with a buffer too small for the held packet: it stays queued.
  std::vector<std::uint8_t> room_for_small(200);
  // The held 1400-byte packet needs far more than 200 bytes once header, padding and tag are
  // added, so the call fails and the packet stays queued.
  auto first = a->decapsulate(resp.packet, room_for_small);
  EXPECT_EQ(first.error, WireGuardError::DestinationBufferTooSmall) << describe(first);
  EXPECT_EQ(a->drain_queued(room_for_small).error, WireGuardError::DestinationBufferTooSmall);
  // The small packet would fit on its own, but a held packet must go out first and does not fit.
  EXPECT_EQ(a->encapsulate(small_packet, room_for_small).error, WireGuardError::DestinationBufferTooSmall);
  EXPECT_EQ(a->stats().queued_packets, 1u);
  // With room, the held packet goes first, then the new one.
  std::vector<std::vector<std::uint8_t>> delivered;
  for (;;) {
    auto more = a->drain_queued(abuf);
    if (more.kind == Kind::Done) break;
    ASSERT_EQ(more.kind, Kind::WriteToNetwork) << describe(more);
    auto g = b->decapsulate(more.packet, bbuf);
    if (g.kind == Kind::WriteToTunnelV4) delivered.push_back(bytes_of(g));
  }
  // With the queue empty, the new packet goes straight out.
  auto out = a->encapsulate(small_packet, abuf);
  ASSERT_EQ(out.kind, Kind::WriteToNetwork);
  auto g = b->decapsulate(out.packet, bbuf);
  ASSERT_EQ(g.kind, Kind::WriteToTunnelV4);
  delivered.push_back(bytes_of(g));
  EXPECT_EQ(delivered, (std::vector<std::vector<std::uint8_t>>{big, small_packet}));
}

TEST_F(Pair, SmallOutputBuffersAreRefusedNotOverrun) {
  std::vector<std::uint8_t> tiny(100);
  // An initiation is HANDSHAKE_INITIATION_SIZE bytes, which is more than 100.
  EXPECT_EQ(a->format_handshake_initiation(tiny).error, WireGuardError::DestinationBufferTooSmall);
  handshake();
  EXPECT_EQ(a->encapsulate(ipv4_packet(100), tiny).error, WireGuardError::DestinationBufferTooSmall);
  auto out = a->encapsulate(ipv4_packet(100), abuf);
  std::vector<std::uint8_t> small(50);
  // The 100-byte packet can't fit in 50 bytes, so it is refused.
  EXPECT_EQ(b->decapsulate(out.packet, small).error, WireGuardError::DestinationBufferTooSmall);
  // The second try must succeed, so a refusal for a short buffer must not record the counter in
  // the replay window.
  EXPECT_EQ(b->decapsulate(out.packet, bbuf).kind, Kind::WriteToTunnelV4) << "the counter was not consumed";
}

TEST_F(Pair, EngineRefusesALowOrderPeerKey) {
  TunnelConfig cfg;
  cfg.private_key = generate_private_key();
  cfg.peer_public_key = PublicKey{};
  // create must refuse this peer public key, with invalid_input as the code.
  auto t = Tunnel::create(std::move(cfg));
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().is(corvane::Error::Code::invalid_input));
  EXPECT_EQ(t.error().message(), "invalid peer public key");
}

// ---- timers ----

TEST_F(Pair, PassiveKeepaliveTenSecondsAfterReceivedData) {
  handshake();
  ASSERT_EQ(send(*a, abuf, *b, bbuf, ipv4_packet(60)).kind, Kind::WriteToTunnelV4);
  advance(KEEPALIVE_TIMEOUT - 250ms);
  // 250 ms before KEEPALIVE_TIMEOUT after receiving data with no reply, no keepalive is due yet.
  EXPECT_EQ(b->update_timers(bbuf).kind, Kind::Done);
  advance(250ms);
  // At the timeout b sends an empty keepalive, because it received data but sent nothing back.
  auto k = b->update_timers(bbuf);
  ASSERT_EQ(k.kind, Kind::WriteToNetwork);
  EXPECT_EQ(k.packet.size(), DATA_MIN_SIZE);
  EXPECT_EQ(a->decapsulate(k.packet, abuf).kind, Kind::Done);
  advance(KEEPALIVE_TIMEOUT);
  EXPECT_EQ(b->update_timers(bbuf).kind, Kind::Done) << "one keepalive per received burst";

  // Sending something of its own within the timeout makes the keepalive unnecessary.
  ASSERT_EQ(send(*a, abuf, *b, bbuf, ipv4_packet(60)).kind, Kind::WriteToTunnelV4);
  advance(1s);
  // b sends its own packet within the timeout, which stands in for the keepalive.
  ASSERT_EQ(send(*b, bbuf, *a, abuf, ipv4_packet(60)).kind, Kind::WriteToTunnelV4);
  advance(KEEPALIVE_TIMEOUT);
  EXPECT_EQ(b->update_timers(bbuf).kind, Kind::Done);
}

TEST_F(Pair, InitiatorRekeysAfterRekeyAfterTimeWhenSending) {
  handshake();
  advance(REKEY_AFTER_TIME - 1s);
  ASSERT_EQ(send(*a, abuf, *b, bbuf, ipv4_packet(60)).kind, Kind::WriteToTunnelV4);
  // One second short of REKEY_AFTER_TIME, no rekey is due yet.
  EXPECT_EQ(a->update_timers(abuf).kind, Kind::Done);
  advance(1s);
  // The packet still goes out on the old session; the new handshake follows on the next tick.
  ASSERT_EQ(send(*a, abuf, *b, bbuf, ipv4_packet(60)).kind, Kind::WriteToTunnelV4);
  // Reaching REKEY_AFTER_TIME while sending marks a rekey, and the next timer tick emits the
  // initiation.
  auto init = a->update_timers(abuf);
  ASSERT_EQ(init.kind, Kind::WriteToNetwork);
  ASSERT_EQ(init.packet.size(), HANDSHAKE_INITIATION_SIZE);
  auto resp = b->decapsulate(init.packet, bbuf);
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork);
  auto confirm = a->decapsulate(resp.packet, abuf);
  ASSERT_EQ(confirm.kind, Kind::WriteToNetwork);
  EXPECT_EQ(b->decapsulate(confirm.packet, bbuf).kind, Kind::Done);
  // The clock has not moved since the new handshake, so the time since it is exactly zero.
  EXPECT_EQ(a->stats().since_last_handshake, std::chrono::nanoseconds(0));
  ASSERT_EQ(send(*b, bbuf, *a, abuf, ipv4_packet(60)).kind, Kind::WriteToTunnelV4);
  ASSERT_EQ(send(*a, abuf, *b, bbuf, ipv4_packet(60)).kind, Kind::WriteToTunnelV4);
  // The responder never rekeys by time on its own.
  advance(REKEY_AFTER_TIME + 1s);
  ASSERT_EQ(send(*b, bbuf, *a, abuf, ipv4_packet(60)).kind, Kind::WriteToTunnelV4);
  // Past REKEY_AFTER_TIME, b (which was only the responder) still sends no initiation.
  EXPECT_EQ(b->update_timers(bbuf).kind, Kind::Done);
}

TEST_F(Pair, ReceivingNearRejectAfterTimeMakesTheInitiatorRekeyOnce) {
  handshake();
  // A session at this age that receives data leaves the initiator just enough time for a keepalive
  // and one handshake attempt before REJECT_AFTER_TIME.
  advance(REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT);
  ASSERT_EQ(send(*b, bbuf, *a, abuf, ipv4_packet(60)).kind, Kind::WriteToTunnelV4);
  auto init = a->update_timers(abuf);
  ASSERT_EQ(init.kind, Kind::WriteToNetwork);
  EXPECT_EQ(init.packet.size(), HANDSHAKE_INITIATION_SIZE);
}

TEST_F(Pair, SessionsAreRejectedAfterRejectAfterTime) {
  handshake();
  auto late = a->encapsulate(ipv4_packet(60), abuf);
  const std::vector<std::uint8_t> late_copy(late.packet.begin(), late.packet.end());
  // Exactly REJECT_AFTER_TIME after the handshake, the session is already refused.
  advance(REJECT_AFTER_TIME);
  EXPECT_EQ(b->decapsulate(late_copy, bbuf).error, WireGuardError::SessionExpired);
  // Sending now needs a new handshake: the packet is held and an initiation goes out.
  auto r = a->encapsulate(ipv4_packet(60), abuf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(r.packet.size(), HANDSHAKE_INITIATION_SIZE);
  EXPECT_EQ(a->stats().queued_packets, 1u);
  EXPECT_FALSE(a->stats().has_current_session);
}

TEST_F(Pair, ServerInitiatesAfterItsSessionExpired) {
  handshake();
  advance(REJECT_AFTER_TIME + 1s);
  // With the session expired and no traffic, neither side's timers emit anything.
  EXPECT_EQ(a->update_timers(abuf).kind, Kind::Done);
  EXPECT_EQ(b->update_timers(bbuf).kind, Kind::Done);
  // The server (b, responder so far) has a packet for the client: it starts the handshake.
  const auto p = ipv4_packet(80, 0x42);
  // b has no usable session, so it holds the packet and becomes the initiator.
  auto init = b->encapsulate(p, bbuf);
  ASSERT_EQ(init.kind, Kind::WriteToNetwork);
  ASSERT_EQ(init.packet.size(), HANDSHAKE_INITIATION_SIZE);
  auto resp = a->decapsulate(init.packet, abuf);
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork) << describe(resp);
  // b's reply to a's response is the held packet, which also confirms the new session for a.
  auto first = b->decapsulate(resp.packet, bbuf);
  ASSERT_EQ(first.kind, Kind::WriteToNetwork);
  auto got = a->decapsulate(first.packet, abuf);
  ASSERT_EQ(got.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(bytes_of(got), p);
  ASSERT_EQ(send(*a, abuf, *b, bbuf, ipv4_packet(60)).kind, Kind::WriteToTunnelV4);
}

TEST_F(Pair, HandshakeIsRetransmittedThenGivenUp) {
  auto first = a->encapsulate(ipv4_packet(60), abuf);
  ASSERT_EQ(first.kind, Kind::WriteToNetwork);
  std::vector<std::vector<std::uint8_t>> inits{{first.packet.begin(), first.packet.end()}};
  int retransmits = 0;
  TunnResult r;
  // Polls every 250 ms, for two REKEY_TIMEOUTs past REKEY_ATTEMPT_TIME, until the attempt is given
  // up.
  for (auto waited = 0ms; waited < REKEY_ATTEMPT_TIME + REKEY_TIMEOUT * 2; waited += 250ms) {
    advance(250ms);
    r = a->update_timers(abuf);
    if (r.kind == Kind::WriteToNetwork) {
      ++retransmits;
      inits.emplace_back(r.packet.begin(), r.packet.end());
    }
    if (r.kind == Kind::Error) break;
  }
  ASSERT_EQ(r.kind, Kind::Error);
  EXPECT_EQ(r.error, WireGuardError::ConnectionExpired);
  // Every REKEY_TIMEOUT (plus up to 333 ms of jitter) for REKEY_ATTEMPT_TIME.
  EXPECT_GE(retransmits, 15);
  EXPECT_LE(retransmits, 18);
  EXPECT_EQ(a->stats().queued_packets, 0u) << "held packets are dropped with the attempt";
  // Each retransmission is a new initiation (fresh ephemeral key and sender index).
  EXPECT_NE(inits[0], inits[1]);
  EXPECT_NE(get_u32_le(inits[0].data() + 4), get_u32_le(inits[1].data() + 4));
  // Quiet afterwards until new traffic.
  advance(REKEY_TIMEOUT * 3);
  // After giving up, the timers stay quiet; only new traffic starts another initiation.
  EXPECT_EQ(a->update_timers(abuf).kind, Kind::Done);
  EXPECT_EQ(a->encapsulate(ipv4_packet(60), abuf).kind, Kind::WriteToNetwork);
}

TEST_F(Pair, UnansweredDataLeadsToANewHandshake) {
  handshake();
  ASSERT_EQ(a->encapsulate(ipv4_packet(60), abuf).kind, Kind::WriteToNetwork);  // lost
  // Data sent with no reply within KEEPALIVE_TIMEOUT + REKEY_TIMEOUT triggers a handshake; 250 ms
  // before that point nothing is due yet.
  advance(KEEPALIVE_TIMEOUT + REKEY_TIMEOUT - 250ms);
  EXPECT_EQ(a->update_timers(abuf).kind, Kind::Done);
  advance(600ms);  // past the timeout plus its jitter
  auto r = a->update_timers(abuf);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(r.packet.size(), HANDSHAKE_INITIATION_SIZE);
}

}  // namespace
}  // namespace corvane::wireguard
