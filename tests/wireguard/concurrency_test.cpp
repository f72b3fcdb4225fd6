// One engine used from three threads at once, as the packet loop does: one encapsulates, one
// decapsulates, one runs the timers and a rekeying handshake that replaces the session while
// both directions carry data. Every packet must arrive intact, no counter may be used twice,
// and the byte counts must add up. Build with -fsanitize=thread to check the locking as well.
#include "wireguard/tunnel.hpp"

#include "wireguard/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::wireguard {
namespace {

using Kind = TunnResult::Kind;
using testing::ipv4_packet;

std::unique_ptr<Tunnel> make_tunnel(const SecretKey& priv, const PublicKey& peer, std::uint32_t index) {
  TunnelConfig cfg;
  cfg.private_key = priv;
  cfg.peer_public_key = peer;
  cfg.local_index = index;
  auto t = Tunnel::create(std::move(cfg));
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

// A packet that carries its own sequence number, with a size that varies with it.
std::vector<std::uint8_t> numbered_packet(std::uint32_t seq) {
  auto p = ipv4_packet(64 + (seq * 37) % 1357, static_cast<std::uint8_t>(seq));
  std::memcpy(p.data() + 20, &seq, sizeof seq);
  return p;
}

std::vector<std::uint8_t> copy_of(const TunnResult& r) { return {r.packet.begin(), r.packet.end()}; }

TEST(EngineConcurrency, SendReceiveAndRekeyOnThreeThreads) {
  constexpr std::uint32_t kPackets = 20000;
  const auto a_key = generate_private_key();
  const auto b_key = generate_private_key();
  auto a = make_tunnel(a_key, public_key_of(b_key), 1);
  auto b = make_tunnel(b_key, public_key_of(a_key), 2);
  std::vector<std::uint8_t> abuf(65536), bbuf(65536);

  // First handshake, confirmed by a's keepalive.
  auto init = a->format_handshake_initiation(abuf);
  ASSERT_EQ(init.kind, Kind::WriteToNetwork);
  auto resp = b->decapsulate(init.packet, bbuf);
  ASSERT_EQ(resp.kind, Kind::WriteToNetwork) << describe(resp);
  auto confirm = a->decapsulate(resp.packet, abuf);
  ASSERT_EQ(confirm.kind, Kind::WriteToNetwork) << describe(confirm);
  ASSERT_EQ(b->decapsulate(confirm.packet, bbuf).kind, Kind::Done);

  // What b sends to a, made up front (b's session before the rekey).
  std::vector<std::vector<std::uint8_t>> to_a;
  std::uint64_t to_a_bytes = 0;
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    const auto p = numbered_packet(i);
    auto r = b->encapsulate(p, bbuf);
    ASSERT_EQ(r.kind, Kind::WriteToNetwork);
    to_a.push_back(copy_of(r));
    to_a_bytes += p.size();
  }

  std::atomic<bool> rekeyed{false};
  std::atomic<int> running{2};
  std::vector<std::vector<std::uint8_t>> to_b(kPackets);
  std::vector<int> rx_faults;
  std::vector<std::uint8_t> keepalive_after_rekey;

  std::thread sender([&] {
    std::vector<std::uint8_t> out(65536);
    for (std::uint32_t i = 0; i < kPackets; ++i) {
      auto r = a->encapsulate(numbered_packet(i), out);
      if (r.kind == Kind::WriteToNetwork) to_b[i] = copy_of(r);
      if (i == kPackets / 2) {
        // Keep sending while the rekey is under way on the other thread.
        while (!rekeyed.load()) std::this_thread::yield();
      }
    }
    --running;
  });
  std::thread receiver([&] {
    std::vector<std::uint8_t> out(65536);
    for (std::uint32_t i = 0; i < kPackets; ++i) {
      auto r = a->decapsulate(to_a[i], out);
      std::uint32_t seq = ~0u;
      if (r.kind == Kind::WriteToTunnelV4 && r.packet.size() >= 24) std::memcpy(&seq, r.packet.data() + 20, 4);
      if (r.kind != Kind::WriteToTunnelV4 || seq != i || copy_of(r) != numbered_packet(i)) {
        rx_faults.push_back(static_cast<int>(i));
      }
    }
    --running;
  });
  std::thread timers([&] {
    std::vector<std::uint8_t> out(65536), peer_out(65536);
    // A handshake initiated by a while both directions are busy; b answers at once (b is only
    // touched here until the other threads are done).
    auto again = a->format_handshake_initiation(out, /*force_resend=*/true);
    if (again.kind == Kind::WriteToNetwork) {
      auto answer = b->decapsulate(again.packet, peer_out);
      if (answer.kind == Kind::WriteToNetwork) {
        auto ka = a->decapsulate(answer.packet, out);
        if (ka.kind == Kind::WriteToNetwork) keepalive_after_rekey = copy_of(ka);
      }
    }
    rekeyed = true;  // also on failure, so the sender does not wait for ever
    while (running.load() > 0) {
      (void)a->update_timers(out);
      (void)a->stats();
      std::this_thread::yield();
    }
  });
  sender.join();
  receiver.join();
  timers.join();
  ASSERT_FALSE(keepalive_after_rekey.empty()) << "the rekeying handshake did not complete";

  EXPECT_TRUE(rx_faults.empty()) << rx_faults.size() << " packets from b were lost or damaged, first "
                                 << (rx_faults.empty() ? -1 : rx_faults.front());
  // The keepalive that confirms b's new session (it came first on that session), then a's
  // packets in order: the older ones still open with b's previous session.
  auto ka = b->decapsulate(keepalive_after_rekey, bbuf);
  EXPECT_EQ(ka.kind, Kind::Done) << describe(ka);
  std::size_t delivered = 0;
  std::uint64_t to_b_bytes = 0;
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    ASSERT_FALSE(to_b[i].empty()) << "packet " << i << " was not encapsulated";
    auto r = b->decapsulate(to_b[i], bbuf);
    const auto want = numbered_packet(i);
    if (r.kind == Kind::WriteToTunnelV4 && copy_of(r) == want) ++delivered;
    else ADD_FAILURE() << "packet " << i << ": " << describe(r);
    to_b_bytes += want.size();
  }
  EXPECT_EQ(delivered, kPackets);

  const auto sa = a->stats();
  EXPECT_EQ(sa.handshakes_completed, 2u);
  EXPECT_EQ(sa.tx_bytes, to_b_bytes);
  EXPECT_EQ(sa.rx_bytes, to_a_bytes);
  EXPECT_EQ(b->stats().handshakes_completed, 2u);
}

}  // namespace
}  // namespace corvane::wireguard
