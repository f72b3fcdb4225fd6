// Starting the packet loop: the engine and its threads (loop_threads.cpp), which can fail the
// start; then on the strand the first handshake, the threads let go, and the coroutines every
// loop runs there (loop_control.cpp).
#include "tunnel/packet_loop.hpp"

#include "runtime/runtime.hpp"
#include "tunnel/loop_state.hpp"

#include <boost/asio/strand.hpp>

namespace corvane::tunnel {

namespace asio = boost::asio;

namespace {

using detail::kTarget;
using detail::Loop;

asio::awaitable<void> start(std::shared_ptr<Loop> self) {
  Loop& L = *self;
  if (L.options.initiate) {
    auto r = L.engine->format_handshake_initiation(L.tick_out);
    if (r.kind == wireguard::TunnResult::Kind::WriteToNetwork) {
      // The server may not be reachable yet; the timers send the next initiation.
      if (auto err = co_await detail::send_one(L, r.packet)) {
        CLOG_WARN(kTarget, "Failed to send handshake: " + err->message());
      }
    }
  }
  L.started = true;
  runtime::spawn(L.strand, detail::watch_shutdown(self), "tunnel.watch_shutdown");
  detail::open_threads(L);
  runtime::spawn(L.strand, detail::timers(self), "tunnel.timers");
}

}  // namespace

bool run_tunnel(asio::any_io_executor executor, LoopDevice device, TransportLayer transport,
                wireguard::SecretKey private_key, wireguard::PublicKey peer_public_key,
                runtime::Watch<bool> shutdown, SharedStats stats, runtime::Watch<bool> finished,
                LoopOptions options) {
  wireguard::TunnelConfig config;
  config.private_key = std::move(private_key);
  config.peer_public_key = peer_public_key;
  auto engine = wireguard::Tunnel::create(std::move(config));
  if (!engine) {
    CLOG_ERROR(kTarget, "Failed to create WireGuard tunnel state: " + engine.error().describe());
    // Taking the loop's parts and letting them go closes the device and the socket.
    (void)std::make_shared<Loop>(asio::make_strand(executor), std::move(device), std::move(transport),
                                 std::move(shutdown), std::move(stats), std::move(finished), std::move(options));
    return false;
  }
  return run_tunnel(std::move(executor), std::move(*engine), std::move(device), std::move(transport),
                    std::move(shutdown), std::move(stats), std::move(finished), std::move(options));
}

bool run_tunnel(asio::any_io_executor executor, std::unique_ptr<wireguard::Tunnel> engine, LoopDevice device,
                TransportLayer transport, runtime::Watch<bool> shutdown, SharedStats stats,
                runtime::Watch<bool> finished, LoopOptions options) {
  auto strand = asio::make_strand(executor);
  auto loop = std::make_shared<Loop>(strand, std::move(device), std::move(transport), std::move(shutdown),
                                     std::move(stats), std::move(finished), std::move(options));
  loop->engine = std::move(engine);

  if (auto* d = loop->transport->direct()) {
    d->socket.native_non_blocking(true);
    loop->udp_fd = d->socket.native_handle();
    enlarge_socket_buffers(loop->udp_fd);
  }
  if (!detail::start_threads(loop)) {
    // Dropping the loop here closes the device and the socket and reports it finished.
    CLOG_ERROR(kTarget, "Cannot start the tunnel's packet threads");
    return false;
  }
  runtime::spawn(strand, start(loop), "tunnel.start");
  return true;
}

}  // namespace corvane::tunnel
