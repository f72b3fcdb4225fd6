// The packet loop's life cycle with a fake device and a fake carrier: a failed first handshake
// send does not end it, the shutdown signal does (and closes the device), and keys the engine
// refuses end it at once.
#include "app_error/app_error.hpp"
#include "runtime/process.hpp"
#include "support/recording_process_runner.hpp"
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

#include <atomic>
#include <chrono>

namespace asio = boost::asio;
using namespace corvane;
using namespace std::chrono_literals;

namespace {

// Blocks until abandoned; records writes; tells when it is closed.
class FakeDevice : public tun::TunReadWrite {
 public:
  explicit FakeDevice(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  ~FakeDevice() override { *closed_ = true; }
  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::unexpected(tun::packet_io_error(std::make_error_code(std::errc::operation_canceled)));
  }
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t>) override {
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
};

// Every send fails as if the server were unreachable.
class UnreachableCarrier : public tunnel::BondedTransport {
 public:
  std::atomic<int> sends{0};
  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t>) override {
    ++sends;
    co_return std::unexpected(tunnel::datagram_error(boost::system::error_code(ENETUNREACH, boost::system::system_category())));
  }
  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t>) override {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::unexpected(tunnel::datagram_error(boost::system::error_code(asio::error::operation_aborted)));
  }
};

struct Harness {
  asio::io_context io;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<UnreachableCarrier> carrier = std::make_shared<UnreachableCarrier>();
  runtime::Watch<bool> shutdown{false};
  runtime::Watch<bool> finished{false};
  tunnel::SharedStats stats = std::make_shared<runtime::AsyncRwLock<state::ConnectionStats>>();

  void start(wireguard::PublicKey peer) {
    tunnel::run_tunnel(io.get_executor(), std::make_unique<FakeDevice>(closed), tunnel::TransportLayer(carrier),
                       wireguard::generate_private_key(), peer, shutdown, stats, finished);
  }
  void run_for(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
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
