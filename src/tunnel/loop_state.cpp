/*
 * Implements the loop's shared steps: throttled logging, errno errors, the Loop's teardown, and
 * the engine calls that seal device packets, open server datagrams and drain held packets into
 * batches. Statistics are added without blocking: count writes at once when the lock is free, else
 * parks the bytes in atomics for a single flush_counts coroutine on the strand.
 */
#include "tunnel/loop_state.hpp"

#include "errors/os_error.hpp"
#include "runtime/runtime.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::tunnel::detail {

namespace asio = boost::asio;

// The first call always passes; later ones within kInterval of the last logged one are only
// counted. For occurrences at 0, 1, 2 and 6 s: 0 logs, 1 and 2 are skipped, and 6 logs with
// suppressed = 2. suppressed is written only when true is returned.
bool Throttle::allow(std::chrono::steady_clock::time_point now, std::uint64_t& suppressed) {
  if (logged_ && now - last_ < kInterval) {
    ++skipped_;
    return false;
  }
  suppressed = skipped_;
  skipped_ = 0;
  last_ = now;
  logged_ = true;
  return true;
}

void log_throttled(Throttle& t, log::Level level, const std::string& message) {
  std::uint64_t suppressed = 0;
  if (!t.allow(std::chrono::steady_clock::now(), suppressed)) return;
  if (suppressed > 0) {
    CLOG_AT(level, kTarget, message, {"suppressed", suppressed});
  } else {
    CLOG_AT(level, kTarget, message);
  }
}

std::string errno_text(int e) { return errors::os_error_description(e); }
Error errno_error(int e) { return Error(Error::Code::io, errno_text(e)).with_errno(e); }
Error stopping_error() { return Error(Error::Code::cancelled, "tunnel stopping"); }

Loop::Loop(asio::strand<asio::any_io_executor> s, LoopDevice dev, TransportLayer t, runtime::Watch<bool> sd,
           SharedStats st, runtime::Watch<bool> fin, LoopOptions opts)
    : strand(s),
      options(std::move(opts)),
      device(std::move(dev)),
      transport(std::in_place, std::move(t)),
      shutdown(std::move(sd)),
      stats(std::move(st)),
      finished(std::move(fin)),
      tick(s) {}

// The threads are joined before any descriptor they use is closed, and finished is sent last, so a
// waiter sees everything closed.
Loop::~Loop() {
  if (started) CLOG_INFO(kTarget, "Tunnel loop exited");
  // The threads hand their last reference to the strand as the final thing they do, so they
  // are ending or gone here.
  for (auto* t : {&tx_thread, &rx_thread, &writer_thread})
    if (t->joinable()) t->join();
  if (wake_fd >= 0) ::close(wake_fd);
  boost::system::error_code ec;
  device.reset();  // closes the TUN device
  if (auto* d = transport->direct()) d->socket.close(ec);
  // A released udp_fd is no longer owned by the socket object, so it is closed by hand here.
  if (udp_released) ::close(udp_fd);
  transport.reset();
  engine.reset();
  finished.send(true);
}

std::size_t seal(Loop& L, UdpSendBatch& batch, std::span<const std::uint8_t> packet) {
  // The engine writes into the batch's free room; only WriteToNetwork appends, so a held or
  // refused packet leaves the batch as it was.
  auto r = L.engine->encapsulate(packet, batch.room());
  switch (r.kind) {
    case wireguard::TunnResult::Kind::WriteToNetwork:
      batch.add(r.packet);
      return packet.size();
    case wireguard::TunnResult::Kind::Error:
      log_throttled(L.t_encap, log::Level::warn, "Encapsulate error: " + wireguard::describe(r));
      return 0;
    default:
      return 0;
  }
}

Opened open(Loop& L, std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) {
  // The returned span lies within out and is overwritten by the next open into the same buffer.
  auto r = L.engine->decapsulate(datagram, out);
  switch (r.kind) {
    case wireguard::TunnResult::Kind::WriteToTunnelV4:
    case wireguard::TunnResult::Kind::WriteToTunnelV6:
      return {Opened::packet, r.packet};
    case wireguard::TunnResult::Kind::WriteToNetwork:
      return {Opened::reply, r.packet};
    case wireguard::TunnResult::Kind::Error:
      log_throttled(L.t_decap, log::Level::warn, "Decapsulate error: " + wireguard::describe(r));
      return {};
    default:
      return {};
  }
}

bool take_held(Loop& L, UdpSendBatch& batch) {
  for (;;) {
    // A held packet is at most one device packet (the MTU is far below this).
    if (!batch.fits(kBufferSize - kSealOverhead)) return false;
    // Room is checked before each drain, so a packet taken from the engine always has space; true
    // once the engine has nothing more to send.
    auto r = L.engine->drain_queued(batch.room());
    if (r.kind != wireguard::TunnResult::Kind::WriteToNetwork) return true;
    batch.add(r.packet);
  }
}

namespace {
asio::awaitable<void> flush_counts(std::shared_ptr<Loop> self) {
  Loop& L = *self;
  auto g = co_await L.stats->write();
  // flush_posted is cleared before the counts are taken, so bytes added after the exchange spawn a
  // new flush instead of waiting unseen; once stopping, the taken bytes are dropped.
  L.flush_posted = false;
  const auto tx = L.pending_tx.exchange(0);
  const auto rx = L.pending_rx.exchange(0);
  if (L.stopping) co_return;
  g->bytes_tx += tx;
  g->bytes_rx += rx;
}
}  // namespace

void count(const std::shared_ptr<Loop>& self, std::uint64_t tx, std::uint64_t rx) {
  Loop& L = *self;
  if (L.stopping || (tx == 0 && rx == 0)) return;
  if (auto g = L.stats->try_write()) {
    (*g)->bytes_tx += tx;
    (*g)->bytes_rx += rx;
    return;
  }
  L.pending_tx += tx;
  L.pending_rx += rx;
  // Only the caller that turns flush_posted from false to true spawns a flush, so a burst of
  // contended counts queues one coroutine.
  if (!L.flush_posted.exchange(true)) runtime::spawn(L.strand, flush_counts(self), "tunnel.flush_stats");
}

int send_datagram(int fd, std::span<const std::uint8_t> d) {
  for (;;) {
    if (::send(fd, d.data(), d.size(), MSG_DONTWAIT) >= 0) return 0;
    if (errno == EINTR) continue;
    // EWOULDBLOCK is reported as EAGAIN so callers test a single value.
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
}

}  // namespace corvane::tunnel::detail
