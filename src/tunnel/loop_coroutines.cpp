// The packet loop as coroutines on its strand: every carrier (the direct socket when the
// threads cannot run, a bonded carrier, test fakes) and every device. The engine's timers and
// the shutdown watch, which every path runs, are in loop_control.cpp.
#include "runtime/runtime.hpp"
#include "tun/tun_device.hpp"
#include "tunnel/loop_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <array>
#include <cerrno>

namespace corvane::tunnel::detail {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The next pause of `backoff`; the shutdown signal ends it at once.
asio::awaitable<void> back_off(Loop& L, Backoff& backoff) {
  using namespace asio::experimental::awaitable_operators;
  const auto pause_for = backoff.next();
  if (L.stopping) co_return;
  asio::steady_timer pause(L.strand, pause_for);
  co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            L.stop_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// Sends the batch on the transport and empties it; each datagram that cannot go is logged.
asio::awaitable<void> flush(Loop& L, UdpSendBatch& batch, Throttle& throttle) {
  if (L.udp_fd >= 0) {
    for (;;) {
      const auto p = batch.send_some(L.udp_fd);
      if (p.state == UdpSendBatch::Progress::done) break;
      if (p.state == UdpSendBatch::Progress::refused) {
        log_throttled(throttle, log::Level::warn, "UDP send error: " + errno_text(p.error));
        continue;
      }
      auto [ec] = co_await L.transport->direct()->socket.async_wait(asio::socket_base::wait_write,
                                                                    asio::as_tuple(asio::use_awaitable));
      if (ec || L.stopping) break;
    }
  } else if (auto* bonded = L.transport->bonded(); bonded && !L.stopping) {
    // A bonded carrier takes the whole wake-up at once (the batch has no segmented runs here).
    std::array<std::span<const std::uint8_t>, UdpSendBatch::kMessages> datagrams;
    for (std::size_t i = 0; i < batch.size(); ++i) datagrams[i] = batch.message(i);
    const auto out = co_await bonded->send_batch(std::span(datagrams.data(), batch.size()));
    for (std::size_t i = 0; i < out.failed; ++i) {
      log_throttled(throttle, log::Level::warn, "UDP send error: " + out.last_error->message());
    }
  }
  batch.clear();
}

// Held packets the engine let go, after what the batch already holds.
asio::awaitable<void> send_held(Loop& L, UdpSendBatch& batch, Throttle& throttle) {
  while (!take_held(L, batch)) co_await flush(L, batch, throttle);
  co_await flush(L, batch, throttle);
}

// Device to network: every wake-up takes the packets already waiting (up to a batch), seals
// them into the batch and sends it at once.
asio::awaitable<void> device_to_network(std::shared_ptr<Loop> self) {
  using namespace asio::experimental::awaitable_operators;
  Loop& L = *self;
  Backoff backoff;
  auto& batch = L.tx_batch;
  while (!L.stopping) {
    auto first = co_await (L.device->read(L.device_buf) ||
                           L.stop_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (L.stopping || first.index() == 1) break;
    auto got = std::get<0>(first);
    if (!got) {
      log_throttled(L.t_tun_read, log::Level::warn, "TUN read error: " + got.error().message());
      co_await back_off(L, backoff);
      continue;
    }
    backoff.reset();
    std::uint64_t plain = 0;
    std::size_t len = *got;
    std::optional<Error> read_error;
    for (std::size_t i = 0; i < kSendBatch && !L.stopping; ++i) {
      if (i > 0) {
        if (!L.tun_device) break;
        auto more = L.tun_device->try_read(L.device_buf);
        if (!more) {
          read_error = std::move(more.error());
          break;
        }
        if (!*more) break;
        len = **more;
      }
      if (len == 0) continue;
      const std::span<const std::uint8_t> packet(L.device_buf.data(), len);
      if (auto reply = dns_block_reply(L, packet)) {
        auto w = co_await L.device->write(*reply);
        if (!w) log_throttled(L.t_dns_write, log::Level::warn, std::string(kDnsBlockWriteError) + w.error().message());
        continue;
      }
      if (!batch.fits(len)) co_await flush(L, batch, L.t_udp_send);
      plain += seal(L, batch, packet);
    }
    co_await send_held(L, batch, L.t_udp_send);
    count(self, plain, 0);
    if (read_error) {
      log_throttled(L.t_tun_read, log::Level::warn, "TUN read error: " + read_error->message());
      co_await back_off(L, backoff);
    }
  }
}

// One datagram from the server: a packet goes to the device, an answer to the server. Returns
// the plaintext bytes to count as received (also when the device write failed).
asio::awaitable<std::uint64_t> handle_datagram(Loop& L, std::span<const std::uint8_t> datagram) {
  const auto o = open(L, datagram, L.net_out);
  if (o.kind == Opened::packet) {
    if (auto w = co_await L.device->write(o.data); !w) {
      log_throttled(L.t_tun_write, log::Level::warn, "TUN write error: " + w.error().message());
    }
    co_return o.data.size();
  }
  if (o.kind == Opened::reply) {
    if (auto err = co_await send_one(L, o.data)) {
      log_throttled(L.t_udp_send, log::Level::warn, "UDP send error: " + *err);
    }
  }
  co_return 0;
}

asio::awaitable<void> network_to_device_direct(std::shared_ptr<Loop> self) {
  Loop& L = *self;
  auto& socket = L.transport->direct()->socket;
  Backoff backoff;
  while (!L.stopping) {
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (L.stopping || ec == asio::error::operation_aborted) break;
    std::uint64_t plain = 0;
    int recv_errno = 0;
    bool got = false;
    while (!L.stopping) {
      const int m = L.rx.receive(L.udp_fd);
      if (m < 0) {
        if (m != -EAGAIN) recv_errno = -m;
        break;
      }
      got = got || m > 0;
      for (int i = 0; i < m; ++i) {
        for (auto d : L.rx.datagrams(static_cast<std::size_t>(i))) plain += co_await handle_datagram(L, d);
      }
      if (m > 0) co_await send_held(L, L.replies, L.t_reply_send);
      if (static_cast<std::size_t>(m) < UdpRecvBatch::kMessages) break;
    }
    count(self, 0, plain);
    if (recv_errno != 0) {
      // A refused port (ICMP) is reported once on a connected socket and clears itself; other
      // errors may persist, so the task slows down instead of spinning.
      log_throttled(L.t_udp_recv, log::Level::warn, "UDP recv error: " + errno_text(recv_errno));
      if (!got) co_await back_off(L, backoff);
    } else {
      backoff.reset();
    }
  }
}

asio::awaitable<void> network_to_device_bonded(std::shared_ptr<Loop> self) {
  using namespace asio::experimental::awaitable_operators;
  Loop& L = *self;
  Backoff backoff;
  std::vector<std::uint8_t> buffer(kBufferSize);
  while (!L.stopping) {
    auto either = co_await (L.transport->recv(buffer) ||
                            L.stop_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (L.stopping || either.index() == 1) break;
    auto r = std::get<0>(either);
    if (!r) {
      log_throttled(L.t_udp_recv, log::Level::warn, "UDP recv error: " + r.error().message());
      co_await back_off(L, backoff);
      continue;
    }
    backoff.reset();
    if (*r == 0) continue;
    const auto plain = co_await handle_datagram(L, std::span<const std::uint8_t>(buffer.data(), *r));
    co_await send_held(L, L.replies, L.t_reply_send);
    count(self, 0, plain);
  }
}

}  // namespace

void start_coroutines(const std::shared_ptr<Loop>& self) {
  runtime::spawn(self->strand, device_to_network(self), "tunnel.device_to_network");
  if (self->udp_fd >= 0) {
    runtime::spawn(self->strand, network_to_device_direct(self), "tunnel.network_to_device_direct");
  } else {
    runtime::spawn(self->strand, network_to_device_bonded(self), "tunnel.network_to_device_bonded");
  }
}

}  // namespace corvane::tunnel::detail
