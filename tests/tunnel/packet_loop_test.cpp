// The packet loop's life cycle on its threads, with a socket pair as the device and a carrier
// whose every send fails: a failed first handshake send does not end it, the shutdown signal
// does (and closes the device), and keys the engine refuses end it at once.
#include "app_error/app_error.hpp"
#include "runtime/process.hpp"
#include "support/recording_process_runner.hpp"
#include "support/socket_pair_device.hpp"
#include "tunnel/packet_loop.hpp"
#include "tunnel/tunnel_manager.hpp"
#include "wireguard/keys.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace asio = boost::asio;
using namespace corvane;
using namespace std::chrono_literals;

namespace {

// Every send fails as if the server were unreachable. The loop's threads take its thread side,
// as they take the bonding layer's; nothing ever arrives.
class UnreachableCarrier : public tunnel::BondedTransport, public tunnel::BondedThreadIo {
 public:
  std::atomic<int> sends{0};
  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t>) override {
    ++sends;
    co_return std::unexpected(unreachable());
  }
  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t>) override {
    ADD_FAILURE() << "the loop's threads receive through the thread side";
    co_return std::unexpected(tunnel::datagram_error(boost::system::error_code(asio::error::operation_aborted)));
  }
  tunnel::BondedThreadIo* thread_io() override { return this; }

  tunnel::BatchOutcome send_batch_now(std::span<const std::span<const std::uint8_t>> datagrams) override {
    sends += static_cast<int>(datagrams.size());
    tunnel::BatchOutcome out;
    out.failed = datagrams.size();
    if (out.failed > 0) out.last_error = unreachable();
    return out;
  }
  bool receive_now(const std::function<void(std::span<const std::uint8_t>)>&, std::chrono::milliseconds limit) override {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, limit, [&] { return woken_; });
    woken_ = false;
    return true;
  }
  void wake_receiver() override {
    {
      std::lock_guard g(m_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  static Error unreachable() {
    return tunnel::datagram_error(boost::system::error_code(ENETUNREACH, boost::system::system_category()));
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
};

struct Harness {
  asio::io_context io;
  // The device: one end of a socket pair, taken by the loop's threads; nothing is sent on the
  // other end, which the harness keeps open.
  int sv[2] = {-1, -1};
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<UnreachableCarrier> carrier = std::make_shared<UnreachableCarrier>();
  runtime::Watch<bool> shutdown{false};
  runtime::Watch<bool> finished{false};
  tunnel::SharedStats stats = std::make_shared<runtime::AsyncRwLock<state::ConnectionStats>>();

  Harness() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0); }
  ~Harness() {
    if (sv[0] >= 0) ::close(sv[0]);
  }
  void start(wireguard::PublicKey peer) {
    tunnel::run_tunnel(io.get_executor(), std::make_unique<corvane::testing::SocketPairDevice>(sv[1], closed),
                       tunnel::TransportLayer(std::shared_ptr<tunnel::BondedTransport>(carrier)),
                       wireguard::generate_private_key(), peer, shutdown, stats, finished);
  }
  // Runs the io_context for `d`, also while it has nothing to do: the loop's threads post their
  // ends to it from outside.
  void run_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(2ms);
    }
  }
};

}  // namespace

TEST(PacketLoop, FailedFirstHandshakeKeepsRunningUntilShutdown) {
  Harness h;
  h.start(wireguard::public_key_of(wireguard::generate_private_key()));
  h.run_for(400ms);
  EXPECT_GE(h.carrier->sends.load(), 1) << "the first initiation was attempted";
  EXPECT_FALSE(h.finished.get()) << "a failed first send must not end the loop";
  EXPECT_FALSE(h.closed->load());

  h.shutdown.send(false);  // false changes nothing
  h.run_for(100ms);
  EXPECT_FALSE(h.finished.get());

  h.shutdown.send(true);
  h.run_for(500ms);
  EXPECT_TRUE(h.finished.get());
  EXPECT_TRUE(h.closed->load()) << "the loop closes the device when it ends";
}

TEST(PacketLoop, RefusedKeysEndAtOnceAndCloseTheDevice) {
  Harness h;
  h.start(wireguard::PublicKey{});  // all zeros: a low-order point
  h.run_for(100ms);
  EXPECT_TRUE(h.finished.get());
  EXPECT_TRUE(h.closed->load());
  EXPECT_EQ(h.carrier->sends.load(), 0);
}

TEST(TunnelManagerIdle, DisconnectRefusedAndStatsEmpty) {
  auto runner = std::make_shared<runtime::RecordingProcessRunner>();
  tunnel::TunnelManagerOptions opts;
  opts.network = platform::make_network_configurator(runner, {});
  tunnel::TunnelManager manager(opts);
  asio::io_context io;
  // Named, so the coroutine's captures outlive it.
  auto body = [&]() -> asio::awaitable<std::pair<Result<void>, state::ConnectionStats>> {
    auto r = co_await manager.disconnect();
    auto s = co_await manager.get_stats();
    co_return std::make_pair(r, s);
  };
  auto fut = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  auto [r, s] = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Code::not_connected));
  EXPECT_EQ(errors::AppError::from(r.error()).message(), "Not connected");
  EXPECT_TRUE(runner->command_lines().empty());
  EXPECT_EQ(s, state::ConnectionStats{});
  EXPECT_FALSE(manager.connected());
}
