#include "tunnel/packet_loop.hpp"

#include "log/log.hpp"
#include "platform/net_common.hpp"
#include "runtime/runtime.hpp"
#include "tun/tun_device.hpp"
#include "wireguard/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "corvane::tunnel::packet_loop";
constexpr std::size_t kBufferSize = 65536;
// Packets taken from the device per wake-up, and datagrams per recvmmsg.
constexpr std::size_t kSendBatch = 64;
constexpr std::size_t kRecvBatch = 32;
// Encrypted datagrams of one wake-up are packed here before one sendmmsg.
constexpr std::size_t kArenaSize = 256 * 1024;
// Room an encapsulated packet needs beyond its plaintext: header, tag and padding.
constexpr std::size_t kSealOverhead = 64;
constexpr auto kTick = 250ms;
// Decrypted packets pass from the receiving thread to the device-writing thread in batches.
constexpr std::size_t kRxSlots = 4;
constexpr std::size_t kRxArena = 256 * 1024;
constexpr std::size_t kRxPackets = 64;
// UDP segmentation offload: a run of equally long datagrams (the last one may be shorter) is
// handed to the kernel as one message and crosses its stack as one packet. The limits keep a
// run within one IP datagram and within what every kernel with the feature accepts.
constexpr std::size_t kMaxGsoSegments = 64;
constexpr std::size_t kMaxGsoBytes = 64000;

// A failure that repeats (a device that went away, a socket in error) is logged at most once
// per interval with the number of lines left out, and the task backs off between attempts.
class Throttle {
 public:
  // True when this occurrence may be logged; `suppressed` then holds the count left out since.
  bool allow(std::uint64_t& suppressed) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < 5s && logged_) {
      ++skipped_;
      return false;
    }
    suppressed = skipped_;
    skipped_ = 0;
    last_ = now;
    logged_ = true;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t skipped_ = 0;
  bool logged_ = false;
};

void log_throttled(Throttle& t, log::Level level, const std::string& message) {
  std::uint64_t suppressed = 0;
  if (!t.allow(suppressed)) return;
  if (suppressed > 0) {
    CLOG_AT(level, kTarget, message, {"suppressed", suppressed});
  } else {
    CLOG_AT(level, kTarget, message);
  }
}

std::string errno_text(int e) { return std::strerror(e); }

// The default socket buffers (about 200 KB) hold under 2 ms of datagrams at a gigabit: a thread
// that is not scheduled for that long would make the kernel drop the rest, and TCP inside the
// tunnel takes every drop as congestion. Root (the tunnel runs as root) may exceed the system's
// maximum; otherwise the size is capped at it.
void enlarge_socket_buffers(int fd) {
  constexpr int kSize = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSize, sizeof kSize) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSize, sizeof kSize);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSize, sizeof kSize) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSize, sizeof kSize);
}

// Decrypted packets on their way from the receiving thread to the device writer: a ring of
// batches, each one recvmmsg's worth of packets packed into an arena.
struct RxBatch {
  std::vector<std::uint8_t> arena = std::vector<std::uint8_t>(kRxArena);
  std::array<std::pair<std::uint32_t, std::uint32_t>, kRxPackets> packets{};  // offset, length
  std::size_t count = 0;
  std::size_t used = 0;
};

struct RxRing {
  std::mutex m;
  std::condition_variable not_empty, not_full;
  std::array<RxBatch, kRxSlots> slots;
  std::size_t produced = 0, consumed = 0;  // guarded by m
};

struct Loop {
  Loop(asio::strand<asio::any_io_executor> s, LoopDevice dev, TransportLayer t, runtime::Watch<bool> sd,
       SharedStats st, runtime::Watch<bool> fin)
      : strand(s),
        device(std::move(dev)),
        transport(std::in_place, std::move(t)),
        shutdown(std::move(sd)),
        stats(std::move(st)),
        finished(std::move(fin)),
        tick(s),
        stop_timer(s) {}

  ~Loop() {
    if (started) [&] { CLOG_INFO(kTarget, "Tunnel loop exited"); }();
    // The threads hand their last reference to the strand as the final thing they do, so they
    // are ending or gone here.
    for (auto* t : {&tx_thread, &rx_thread, &writer_thread})
      if (t->joinable()) t->join();
    if (wake_fd >= 0) ::close(wake_fd);
    error_code ec;
    device.reset();  // closes the TUN device
    if (auto* d = transport->direct()) d->socket.close(ec);
    if (udp_released) ::close(udp_fd);
    transport.reset();
    engine.reset();
    finished.send(true);
  }

  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<wireguard::Tunnel> engine;
  LoopDevice device;
  std::optional<TransportLayer> transport;
  runtime::Watch<bool> shutdown;
  SharedStats stats;
  runtime::Watch<bool> finished;
  asio::steady_timer tick;
  asio::steady_timer stop_timer;  // never fires: the bonded receive races it against shutdown
  tun::TunDevice* tun_device = nullptr;  // set when the device can be drained without waiting
  int udp_fd = -1;  // direct transport only
  bool started = false;
  std::atomic<bool> stopping{false};

  // The direct path with a device descriptor moves packets on three threads of its own (device
  // to network; network to device as receive + decrypt, then device writes); everything else
  // runs as coroutines on the strand.
  int dev_fd = -1;
  int wake_fd = -1;  // eventfd, made readable once at shutdown to wake the threads
  bool threaded = false;
  bool udp_released = false;  // udp_fd was taken out of the socket object; closed here
  std::atomic<int> gate{0};   // the threads' start signal (see thread_main)
  std::thread tx_thread, rx_thread, writer_thread;
  std::unique_ptr<RxRing> rx_ring;
  // Counts a thread could not add at once because the statistics lock was taken; a coroutine on
  // the strand adds them.
  std::atomic<std::uint64_t> pending_tx{0}, pending_rx{0};
  std::atomic<bool> flush_posted{false};

  std::vector<std::uint8_t> device_buf = std::vector<std::uint8_t>(kBufferSize);
  std::vector<std::uint8_t> arena = std::vector<std::uint8_t>(kArenaSize);
  std::vector<std::uint8_t> recv_bufs = std::vector<std::uint8_t>(kRecvBatch * kBufferSize);
  std::vector<std::uint8_t> net_out = std::vector<std::uint8_t>(kBufferSize);
  std::vector<std::uint8_t> tick_out = std::vector<std::uint8_t>(kBufferSize);
  std::array<mmsghdr, kSendBatch> send_msgs{};
  std::array<iovec, kSendBatch> send_iov{};
  std::array<mmsghdr, kRecvBatch> recv_msgs{};
  std::array<iovec, kRecvBatch> recv_iov{};
  // Offloads of the threaded path (set before the threads start, then read-only).
  bool udp_gso = false;  // the device thread may turn it off when the kernel refuses a run
  bool udp_gro = false;
  std::array<std::size_t, kSendBatch> send_seg{};   // datagram length of each message's run
  std::array<std::size_t, kSendBatch> send_segs{};  // datagrams in the run
  struct alignas(cmsghdr) SendControl {
    char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  struct alignas(cmsghdr) RecvControl {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<SendControl, kSendBatch> send_ctrl{};
  std::array<RecvControl, kRecvBatch> recv_ctrl{};

  Throttle t_tun_read, t_tun_write, t_udp_send, t_udp_recv, t_encap, t_decap, t_timer, t_timer_send;
  Throttle t_reply_send;  // answers sent by the network-to-device thread
};

asio::awaitable<void> sleep_for(Loop& L, std::chrono::milliseconds d) {
  asio::steady_timer t(L.strand, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds cur) {
  return cur == 0ms ? 10ms : std::min<std::chrono::milliseconds>(cur * 2, 1000ms);
}

// After a failed read: a pause that grows from 10 ms to 1 s while the failures go on. The
// shutdown signal ends it at once.
asio::awaitable<void> back_off(Loop& L, std::chrono::milliseconds& backoff) {
  using namespace asio::experimental::awaitable_operators;
  backoff = next_backoff(backoff);
  if (L.stopping) co_return;
  asio::steady_timer pause(L.strand, backoff);
  co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            L.stop_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// Sends one datagram on the transport; the error text when it could not be sent.
asio::awaitable<std::optional<std::string>> send_one(Loop& L, std::span<const std::uint8_t> d) {
  if (L.udp_fd >= 0) {
    for (;;) {
      const ssize_t n = ::send(L.udp_fd, d.data(), d.size(), MSG_DONTWAIT);
      if (n >= 0) co_return std::nullopt;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return errno_text(errno);
      if (L.threaded) {
        // The descriptor is the threads' now (not watched by the runtime): a full socket
        // buffer drains within moments.
        if (L.stopping) co_return std::string("tunnel stopping");
        co_await sleep_for(L, 1ms);
        continue;
      }
      auto [ec] = co_await L.transport->direct()->socket.async_wait(
          asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec.message();
    }
  }
  auto r = co_await L.transport->send(d);
  if (!r) co_return r.error().message();
  co_return std::nullopt;
}

asio::awaitable<void> add_stats(Loop& L, std::uint64_t tx, std::uint64_t rx) {
  // A loop that is stopping must not count into the next connection's fresh statistics.
  if (L.stopping || (tx == 0 && rx == 0)) co_return;
  if (auto g = L.stats->try_write()) {
    (*g)->bytes_tx += tx;
    (*g)->bytes_rx += rx;
    co_return;
  }
  auto g = co_await L.stats->write();
  if (L.stopping) co_return;
  g->bytes_tx += tx;
  g->bytes_rx += rx;
}

// sendmmsg of `count` prepared messages; a message the socket refuses is logged and skipped.
asio::awaitable<void> send_batch(Loop& L, std::size_t count) {
  std::size_t idx = 0;
  while (idx < count && !L.stopping) {
    const int r = ::sendmmsg(L.udp_fd, &L.send_msgs[idx], static_cast<unsigned>(count - idx), MSG_DONTWAIT);
    if (r > 0) {
      idx += static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [ec] = co_await L.transport->direct()->socket.async_wait(asio::socket_base::wait_write,
                                                                    asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      continue;
    }
    log_throttled(L.t_udp_send, log::Level::warn, "UDP send error: " + errno_text(errno));
    ++idx;
  }
}

// Device to network: every wake-up takes the packets already waiting (up to a batch), encrypts
// them into the arena and sends them with one sendmmsg.
asio::awaitable<void> device_to_network(std::shared_ptr<Loop> self) {
  using namespace asio::experimental::awaitable_operators;
  Loop& L = *self;
  auto backoff = 0ms;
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
    backoff = 0ms;
    std::uint64_t plain = 0;
    std::size_t count = 0;
    std::size_t used = 0;
    std::size_t len = *got;
    std::error_code read_error;
    for (std::size_t i = 0; i < kSendBatch && !L.stopping; ++i) {
      if (i > 0) {
        if (!L.tun_device) break;
        auto more = L.tun_device->try_read(L.device_buf);
        if (!more) {
          read_error = more.error();
          break;
        }
        if (!*more) break;
        len = **more;
      }
      if (len == 0) continue;
      if (kArenaSize - used < len + kSealOverhead) {
        if (L.udp_fd >= 0) co_await send_batch(L, count);
        count = 0;
        used = 0;
      }
      auto r = L.engine->encapsulate(std::span<const std::uint8_t>(L.device_buf.data(), len),
                                     std::span<std::uint8_t>(L.arena.data() + used, kArenaSize - used));
      switch (r.kind) {
        case wireguard::TunnResult::Kind::WriteToNetwork:
          plain += len;
          if (L.udp_fd >= 0) {
            L.send_iov[count] = {r.packet.data(), r.packet.size()};
            L.send_msgs[count] = {};
            L.send_msgs[count].msg_hdr.msg_iov = &L.send_iov[count];
            L.send_msgs[count].msg_hdr.msg_iovlen = 1;
            ++count;
            used = static_cast<std::size_t>(r.packet.data() + r.packet.size() - L.arena.data());
          } else if (auto err = co_await send_one(L, r.packet)) {
            log_throttled(L.t_udp_send, log::Level::warn, "UDP send error: " + *err);
          }
          break;
        case wireguard::TunnResult::Kind::Error:
          log_throttled(L.t_encap, log::Level::warn, "Encapsulate error: " + wireguard::describe(r));
          break;
        default:
          break;
      }
      if (count == kSendBatch) {
        co_await send_batch(L, count);
        count = 0;
        used = 0;
      }
    }
    if (count > 0) co_await send_batch(L, count);
    // Held packets the network side has not sent yet go before newer ones (see the engine).
    for (;;) {
      auto r = L.engine->drain_queued(L.arena);
      if (r.kind != wireguard::TunnResult::Kind::WriteToNetwork) break;
      if (auto err = co_await send_one(L, r.packet)) {
        log_throttled(L.t_udp_send, log::Level::warn, "UDP send error: " + *err);
      }
    }
    co_await add_stats(L, plain, 0);
    if (read_error) {
      log_throttled(L.t_tun_read, log::Level::warn, "TUN read error: " + read_error.message());
      co_await back_off(L, backoff);
    }
  }
}

// One datagram from the server: decrypted packets go to the device, protocol answers to the
// server. Returns the plaintext bytes written for the device.
asio::awaitable<std::uint64_t> handle_datagram(Loop& L, std::span<const std::uint8_t> datagram) {
  auto r = L.engine->decapsulate(datagram, L.net_out);
  switch (r.kind) {
    case wireguard::TunnResult::Kind::WriteToTunnelV4:
    case wireguard::TunnResult::Kind::WriteToTunnelV6: {
      if (auto w = co_await L.device->write(r.packet); !w) {
        log_throttled(L.t_tun_write, log::Level::warn, "TUN write error: " + w.error().message());
      }
      co_return r.packet.size();
    }
    case wireguard::TunnResult::Kind::WriteToNetwork:
      if (auto err = co_await send_one(L, r.packet)) {
        log_throttled(L.t_udp_send, log::Level::warn, "UDP send error: " + *err);
      }
      break;
    case wireguard::TunnResult::Kind::Error:
      log_throttled(L.t_decap, log::Level::warn, "Decapsulate error: " + wireguard::describe(r));
      break;
    default:
      break;
  }
  co_return 0;
}

// Packets the engine held back while no session existed go out once one does.
asio::awaitable<void> drain_queued(Loop& L) {
  for (;;) {
    auto r = L.engine->drain_queued(L.net_out);
    if (r.kind != wireguard::TunnResult::Kind::WriteToNetwork) break;
    if (auto err = co_await send_one(L, r.packet)) {
      log_throttled(L.t_udp_send, log::Level::warn, "UDP send error: " + *err);
    }
  }
}

asio::awaitable<void> network_to_device_direct(std::shared_ptr<Loop> self) {
  Loop& L = *self;
  auto& socket = L.transport->direct()->socket;
  for (std::size_t i = 0; i < kRecvBatch; ++i) {
    L.recv_iov[i] = {L.recv_bufs.data() + i * kBufferSize, kBufferSize};
  }
  auto backoff = 0ms;
  while (!L.stopping) {
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (L.stopping || ec == asio::error::operation_aborted) break;
    std::uint64_t plain = 0;
    int recv_errno = 0;
    bool got = false;
    while (!L.stopping) {
      for (std::size_t i = 0; i < kRecvBatch; ++i) {
        L.recv_msgs[i] = {};
        L.recv_msgs[i].msg_hdr.msg_iov = &L.recv_iov[i];
        L.recv_msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int m = ::recvmmsg(L.udp_fd, L.recv_msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) recv_errno = errno;
        break;
      }
      got = got || m > 0;
      for (int i = 0; i < m; ++i) {
        const auto& msg = L.recv_msgs[static_cast<std::size_t>(i)];
        if (msg.msg_len == 0 || (msg.msg_hdr.msg_flags & MSG_TRUNC)) continue;
        plain += co_await handle_datagram(
            L, std::span<const std::uint8_t>(L.recv_bufs.data() + static_cast<std::size_t>(i) * kBufferSize,
                                             msg.msg_len));
      }
      if (m > 0) co_await drain_queued(L);
      if (static_cast<std::size_t>(m) < kRecvBatch) break;
    }
    co_await add_stats(L, 0, plain);
    if (recv_errno != 0) {
      // A refused port (ICMP) is reported once on a connected socket and clears itself; other
      // errors may persist, so the task slows down instead of spinning.
      log_throttled(L.t_udp_recv, log::Level::warn, "UDP recv error: " + errno_text(recv_errno));
      if (!got) {
        co_await back_off(L, backoff);
      }
    } else {
      backoff = 0ms;
    }
  }
}

asio::awaitable<void> network_to_device_bonded(std::shared_ptr<Loop> self) {
  using namespace asio::experimental::awaitable_operators;
  Loop& L = *self;
  auto backoff = 0ms;
  while (!L.stopping) {
    auto buf = std::span<std::uint8_t>(L.recv_bufs.data(), kBufferSize);
    auto either = co_await (L.transport->recv(buf) ||
                            L.stop_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (L.stopping || either.index() == 1) break;
    auto r = std::get<0>(either);
    if (!r) {
      log_throttled(L.t_udp_recv, log::Level::warn, "UDP recv error: " + r.error().message());
      co_await back_off(L, backoff);
      continue;
    }
    backoff = 0ms;
    if (*r == 0) continue;
    const auto plain = co_await handle_datagram(L, buf.first(*r));
    co_await drain_queued(L);
    co_await add_stats(L, 0, plain);
  }
}

// The engine's timers every 250 ms, the first at once; a tick missed while busy comes at once.
asio::awaitable<void> timers(std::shared_ptr<Loop> self) {
  Loop& L = *self;
  auto next = std::chrono::steady_clock::now();
  while (!L.stopping) {
    auto r = L.engine->update_timers(L.tick_out);
    if (r.kind == wireguard::TunnResult::Kind::WriteToNetwork) {
      if (auto err = co_await send_one(L, r.packet)) {
        log_throttled(L.t_timer_send, log::Level::warn, "Timer UDP send error: " + *err);
      }
    } else if (r.kind == wireguard::TunnResult::Kind::Error) {
      log_throttled(L.t_timer, log::Level::warn, "Timer error: " + wireguard::describe(r));
    }
    next += kTick;
    const auto now = std::chrono::steady_clock::now();
    if (next + 10 * kTick < now) next = now;  // after a long stall, no burst of catch-up ticks
    L.tick.expires_at(next);
    auto [ec] = co_await L.tick.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

asio::awaitable<void> watch_shutdown(std::shared_ptr<Loop> self) {
  Loop& L = *self;
  for (;;) {
    const auto seen = L.shutdown.version();
    if (L.shutdown.get()) break;
    auto [ec] = co_await L.shutdown.async_wait_changed(seen, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  [&] { CLOG_INFO(kTarget, "Tunnel shutdown signal received"); }();
  L.stopping = true;
  if (L.wake_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(L.wake_fd, &one, sizeof one);
  }
  if (L.rx_ring) {
    { std::lock_guard g(L.rx_ring->m); }  // a thread that saw `stopping` false is waiting now
    L.rx_ring->not_empty.notify_all();
    L.rx_ring->not_full.notify_all();
  }
  L.transport->cancel();
  L.tick.cancel();
  L.stop_timer.cancel();
}

// ---- The direct path on threads ----
//
// Both directions spend nearly all their time in system calls (the device read or write, the
// socket send or receive, and the kernel's processing of the packet that each of these runs
// on the caller's core). Two threads, one per direction, let them run on two cores at once;
// the engine seals and opens concurrently (it locks only its bookkeeping). Each thread first
// drains its descriptor without blocking and only waits in poll(2) once it is empty, so a busy
// tunnel makes no wait calls at all.

enum class Wake { Ready, Timeout, Stop };

// Waits until `fd` has `events` (fd < 0: only sleeps), `timeout` passes (-1: none) or the loop
// is stopping.
Wake wait_for(Loop& L, int fd, short events, int timeout_ms) {
  pollfd p[2] = {{fd, events, 0}, {L.wake_fd, POLLIN, 0}};
  for (;;) {
    if (L.stopping) return Wake::Stop;
    const int r = ::poll(p, 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wake::Timeout;  // cannot happen with valid arguments; the caller retries
    }
    if (L.stopping || p[1].revents != 0) return Wake::Stop;
    return r == 0 ? Wake::Timeout : Wake::Ready;
  }
}

void sleep_backoff(Loop& L, std::chrono::milliseconds d) {
  (void)wait_for(L, -1, 0, static_cast<int>(d.count()));
}

asio::awaitable<void> flush_stats(std::shared_ptr<Loop> self) {
  Loop& L = *self;
  L.flush_posted = false;
  const auto tx = L.pending_tx.exchange(0);
  const auto rx = L.pending_rx.exchange(0);
  co_await add_stats(L, tx, rx);
}

// Adds a batch's counts without blocking the thread: at once when the lock is free, else
// through a coroutine on the strand.
void add_stats_now(const std::shared_ptr<Loop>& self, std::uint64_t tx, std::uint64_t rx) {
  Loop& L = *self;
  if (L.stopping || (tx == 0 && rx == 0)) return;
  if (auto g = L.stats->try_write()) {
    (*g)->bytes_tx += tx;
    (*g)->bytes_rx += rx;
    return;
  }
  L.pending_tx += tx;
  L.pending_rx += rx;
  if (!L.flush_posted.exchange(true)) runtime::spawn(L.strand, flush_stats(self), "tunnel.flush_stats");
}

// One datagram, waiting for socket space; the error text when it could not be sent.
std::optional<std::string> send_now(Loop& L, std::span<const std::uint8_t> d);

// Adds a datagram (in the arena, right after the previous one) to the batch: to the last
// message's run when segmentation offload allows, else as a message of its own.
void add_datagram(Loop& L, std::size_t& count, std::span<std::uint8_t> d) {
  if (L.udp_gso && count > 0) {
    const std::size_t last = count - 1;
    auto& iov = L.send_iov[last];
    const std::size_t seg = L.send_seg[last];
    if (static_cast<std::uint8_t*>(iov.iov_base) + iov.iov_len == d.data() && d.size() <= seg &&
        iov.iov_len % seg == 0 && L.send_segs[last] < kMaxGsoSegments && iov.iov_len + d.size() <= kMaxGsoBytes) {
      iov.iov_len += d.size();
      ++L.send_segs[last];
      return;
    }
  }
  L.send_iov[count] = {d.data(), d.size()};
  L.send_seg[count] = d.size();
  L.send_segs[count] = 1;
  L.send_msgs[count] = {};
  L.send_msgs[count].msg_hdr.msg_iov = &L.send_iov[count];
  L.send_msgs[count].msg_hdr.msg_iovlen = 1;
  ++count;
}

// Sends a run's datagrams one by one.
void send_run_singly(Loop& L, std::size_t i) {
  auto* p = static_cast<const std::uint8_t*>(L.send_iov[i].iov_base);
  std::size_t left = L.send_iov[i].iov_len;
  while (left > 0 && !L.stopping) {
    const std::size_t n = std::min(left, L.send_seg[i]);
    if (auto err = send_now(L, {p, n})) {
      log_throttled(L.t_udp_send, log::Level::warn, "UDP send error: " + *err);
    }
    p += n;
    left -= n;
  }
}

// sendmmsg of `count` prepared messages; a message the socket refuses is logged and skipped.
void send_batch_now(Loop& L, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto& h = L.send_msgs[i].msg_hdr;
    if (L.send_segs[i] < 2) {
      h.msg_control = nullptr;
      h.msg_controllen = 0;
      continue;
    }
    h.msg_control = L.send_ctrl[i].bytes;
    h.msg_controllen = sizeof L.send_ctrl[i].bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(L.send_seg[i]);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  }
  std::size_t idx = 0;
  while (idx < count && !L.stopping) {
    const int r = ::sendmmsg(L.udp_fd, &L.send_msgs[idx], static_cast<unsigned>(count - idx), MSG_DONTWAIT);
    if (r > 0) {
      idx += static_cast<std::size_t>(r);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (wait_for(L, L.udp_fd, POLLOUT, -1) == Wake::Stop) return;
      continue;
    }
    if (L.send_segs[idx] > 1 && (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP)) {
      // The route's device cannot take segmented sends (no checksum offload, for one): from
      // now on every datagram goes as a message of its own.
      if (L.udp_gso) [&] { CLOG_INFO(kTarget, "UDP segmentation offload refused, sending datagrams singly: " + errno_text(e)); }();
      L.udp_gso = false;
      send_run_singly(L, idx);
      ++idx;
      continue;
    }
    log_throttled(L.t_udp_send, log::Level::warn, "UDP send error: " + errno_text(e));
    ++idx;
  }
}

// One datagram, waiting for socket space; the error text when it could not be sent.
std::optional<std::string> send_now(Loop& L, std::span<const std::uint8_t> d) {
  for (;;) {
    const ssize_t n = ::send(L.udp_fd, d.data(), d.size(), MSG_DONTWAIT);
    if (n >= 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_text(errno);
    if (wait_for(L, L.udp_fd, POLLOUT, -1) == Wake::Stop) return std::string("tunnel stopping");
  }
}

// One whole packet to the device; the error text when it could not be written.
std::optional<std::string> write_device_now(Loop& L, std::span<const std::uint8_t> p) {
  for (;;) {
    const ssize_t n = ::write(L.dev_fd, p.data(), p.size());
    if (n >= 0) {
      if (static_cast<std::size_t>(n) != p.size()) return std::make_error_code(std::errc::message_size).message();
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_text(errno);
    if (wait_for(L, L.dev_fd, POLLOUT, -1) == Wake::Stop) return std::string("tunnel stopping");
  }
}

// Packets the engine still holds from before the session, in case the receiving thread has
// not sent them yet (the engine sends them ahead of newer packets). Uses the arena, which is
// free once a batch is sent.
void drain_held_now(Loop& L) {
  for (;;) {
    auto r = L.engine->drain_queued(L.arena);
    if (r.kind != wireguard::TunnResult::Kind::WriteToNetwork) break;
    if (auto err = send_now(L, r.packet)) {
      log_throttled(L.t_udp_send, log::Level::warn, "UDP send error: " + *err);
    }
  }
}

// Device to network: takes every packet waiting (up to a batch), encrypts them into the arena
// and sends them with one sendmmsg.
void device_to_network_thread(const std::shared_ptr<Loop>& self) {
  Loop& L = *self;
  auto backoff = 0ms;
  while (!L.stopping) {
    std::uint64_t plain = 0;
    std::size_t count = 0, used = 0, reads = 0, empty_reads = 0;
    int read_errno = 0;
    bool drained = false;
    while (reads < kSendBatch && !L.stopping) {
      const ssize_t n = ::read(L.dev_fd, L.device_buf.data(), L.device_buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          drained = true;
        } else {
          read_errno = errno;
        }
        break;
      }
      ++reads;
      const auto len = static_cast<std::size_t>(n);
      if (len == 0) {
        ++empty_reads;
        continue;
      }
      if (kArenaSize - used < len + kSealOverhead) {
        send_batch_now(L, count);
        count = 0;
        used = 0;
      }
      auto r = L.engine->encapsulate(std::span<const std::uint8_t>(L.device_buf.data(), len),
                                     std::span<std::uint8_t>(L.arena.data() + used, kArenaSize - used));
      if (r.kind == wireguard::TunnResult::Kind::WriteToNetwork) {
        plain += len;
        add_datagram(L, count, r.packet);
        used = static_cast<std::size_t>(r.packet.data() + r.packet.size() - L.arena.data());
      } else if (r.kind == wireguard::TunnResult::Kind::Error) {
        log_throttled(L.t_encap, log::Level::warn, "Encapsulate error: " + wireguard::describe(r));
      }
    }
    if (count > 0) send_batch_now(L, count);
    if (reads > 0) drain_held_now(L);
    add_stats_now(self, plain, 0);
    if (read_errno != 0) {
      log_throttled(L.t_tun_read, log::Level::warn, "TUN read error: " + errno_text(read_errno));
      backoff = next_backoff(backoff);
      sleep_backoff(L, backoff);
      continue;
    }
    backoff = 0ms;
    if (drained) {
      (void)wait_for(L, L.dev_fd, POLLIN, -1);
    } else if (reads > 0 && empty_reads == reads) {
      // Only empty reads (a device whose other end is gone reads as empty for ever).
      sleep_backoff(L, 10ms);
    }
  }
}

// Packets the engine held back while no session existed go out once one does.
void drain_queued_now(Loop& L) {
  for (;;) {
    auto r = L.engine->drain_queued(L.net_out);
    if (r.kind != wireguard::TunnResult::Kind::WriteToNetwork) break;
    if (auto err = send_now(L, r.packet)) {
      log_throttled(L.t_reply_send, log::Level::warn, "UDP send error: " + *err);
    }
  }
}

// The next batch to fill, once the writer has room for it; null when the loop is stopping.
RxBatch* rx_slot(Loop& L) {
  auto& ring = *L.rx_ring;
  std::unique_lock lk(ring.m);
  ring.not_full.wait(lk, [&] { return L.stopping || ring.produced - ring.consumed < kRxSlots; });
  if (L.stopping) return nullptr;
  RxBatch* b = &ring.slots[ring.produced % kRxSlots];
  b->count = 0;
  b->used = 0;
  return b;
}

void rx_publish(Loop& L) {
  auto& ring = *L.rx_ring;
  {
    std::lock_guard g(ring.m);
    ++ring.produced;
  }
  ring.not_empty.notify_one();
}

// Decrypts one datagram into batch `b` (handing `b` to the writer first when it is full) and
// sends a protocol answer back at once. Returns the batch to go on with; null when stopping.
RxBatch* decrypt_into_batch(Loop& L, RxBatch* b, std::span<const std::uint8_t> datagram) {
  if (b->count == kRxPackets || kRxArena - b->used < datagram.size()) {
    rx_publish(L);
    b = rx_slot(L);
    if (!b) return nullptr;
  }
  auto r = L.engine->decapsulate(datagram, std::span<std::uint8_t>(b->arena.data() + b->used, kRxArena - b->used));
  switch (r.kind) {
    case wireguard::TunnResult::Kind::WriteToTunnelV4:
    case wireguard::TunnResult::Kind::WriteToTunnelV6: {
      const auto offset = static_cast<std::size_t>(r.packet.data() - b->arena.data());
      b->packets[b->count++] = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(r.packet.size())};
      b->used = offset + r.packet.size();
      break;
    }
    case wireguard::TunnResult::Kind::WriteToNetwork:
      if (auto err = send_now(L, r.packet)) {
        log_throttled(L.t_reply_send, log::Level::warn, "UDP send error: " + *err);
      }
      break;
    case wireguard::TunnResult::Kind::Error:
      log_throttled(L.t_decap, log::Level::warn, "Decapsulate error: " + wireguard::describe(r));
      break;
    default:
      break;
  }
  return b;
}

// Network to device, first half: every datagram waiting (in recvmmsg batches) is decrypted
// into a batch for the writer; handshake answers go back to the server from here.
void network_to_device_thread(const std::shared_ptr<Loop>& self) {
  Loop& L = *self;
  for (std::size_t i = 0; i < kRecvBatch; ++i) {
    L.recv_iov[i] = {L.recv_bufs.data() + i * kBufferSize, kBufferSize};
  }
  auto backoff = 0ms;
  bool got_since_wait = false;
  while (!L.stopping) {
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      L.recv_msgs[i] = {};
      L.recv_msgs[i].msg_hdr.msg_iov = &L.recv_iov[i];
      L.recv_msgs[i].msg_hdr.msg_iovlen = 1;
      if (L.udp_gro) {
        L.recv_msgs[i].msg_hdr.msg_control = L.recv_ctrl[i].bytes;
        L.recv_msgs[i].msg_hdr.msg_controllen = sizeof L.recv_ctrl[i].bytes;
      }
    }
    const int m = ::recvmmsg(L.udp_fd, L.recv_msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
    if (m < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        got_since_wait = false;
        (void)wait_for(L, L.udp_fd, POLLIN, -1);
        continue;
      }
      // A refused port (ICMP) is reported once on a connected socket and clears itself; other
      // errors may persist, so the thread slows down instead of spinning.
      log_throttled(L.t_udp_recv, log::Level::warn, "UDP recv error: " + errno_text(errno));
      if (!got_since_wait) {
        backoff = next_backoff(backoff);
        sleep_backoff(L, backoff);
      }
      got_since_wait = false;
      continue;
    }
    backoff = 0ms;
    got_since_wait = got_since_wait || m > 0;
    RxBatch* b = rx_slot(L);
    if (!b) break;
    for (int i = 0; i < m && b; ++i) {
      auto& msg = L.recv_msgs[static_cast<std::size_t>(i)];
      if (msg.msg_len == 0 || (msg.msg_hdr.msg_flags & MSG_TRUNC)) continue;
      const std::span<const std::uint8_t> whole(L.recv_bufs.data() + static_cast<std::size_t>(i) * kBufferSize,
                                                msg.msg_len);
      // With receive offload one message may hold several datagrams of `seg` bytes each (the
      // last one may be shorter).
      std::size_t seg = whole.size();
      if (L.udp_gro) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr); c; c = CMSG_NXTHDR(&msg.msg_hdr, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int g = 0;
            std::memcpy(&g, CMSG_DATA(c), sizeof g);
            if (g > 0) seg = static_cast<std::size_t>(g);
          }
        }
      }
      for (std::size_t at = 0; at < whole.size() && b; at += seg) {
        b = decrypt_into_batch(L, b, whole.subspan(at, std::min(seg, whole.size() - at)));
      }
    }
    // An empty batch is not handed over; its slot is taken again next time.
    if (b && b->count > 0) rx_publish(L);
    if (m > 0) drain_queued_now(L);
  }
}

// Network to device, second half: writes the decrypted packets to the device in order, so that
// the kernel's processing of each write (the receiving application's TCP, for one) runs on a
// core of its own while the next datagrams are received and decrypted.
void device_writer_thread(const std::shared_ptr<Loop>& self) {
  Loop& L = *self;
  auto& ring = *L.rx_ring;
  for (;;) {
    RxBatch* b = nullptr;
    {
      std::unique_lock lk(ring.m);
      ring.not_empty.wait(lk, [&] { return L.stopping || ring.produced != ring.consumed; });
      if (L.stopping) return;
      b = &ring.slots[ring.consumed % kRxSlots];
    }
    std::uint64_t plain = 0;
    for (std::size_t i = 0; i < b->count && !L.stopping; ++i) {
      const auto [offset, len] = b->packets[i];
      if (auto err = write_device_now(L, std::span<const std::uint8_t>(b->arena.data() + offset, len))) {
        log_throttled(L.t_tun_write, log::Level::warn, "TUN write error: " + *err);
      }
      plain += len;
    }
    {
      std::lock_guard g(ring.m);
      ++ring.consumed;
    }
    ring.not_full.notify_one();
    add_stats_now(self, 0, plain);
  }
}

// Runs `body` on a thread once the start gate opens (1; -1: the threads are not used after
// all), then hands the thread's reference to the loop back to the strand, so the loop is always
// released there (where its destructor joins the threads).
void thread_main(std::shared_ptr<Loop> self, void (*body)(const std::shared_ptr<Loop>&), const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
  self->gate.wait(0);
  if (self->gate.load() > 0) body(self);
  auto strand = self->strand;
  asio::post(strand, [keep = std::move(self)] {});
}

// Starts the two threads when the device has a descriptor and the transport is direct; false
// (and nothing changed) to run both directions as coroutines instead.
bool start_threads(const std::shared_ptr<Loop>& self) {
  Loop& L = *self;
  auto* direct = L.transport->direct();
  if (!direct || L.udp_fd < 0) return false;
  L.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (L.wake_fd < 0) {
    [&] { CLOG_WARN(kTarget, "No eventfd for the tunnel threads: " + errno_text(errno)); }();
    return false;
  }
  try {
    L.rx_ring = std::make_unique<RxRing>();
    L.tx_thread = std::thread(thread_main, self, &device_to_network_thread, "tunnel-tx");
    L.rx_thread = std::thread(thread_main, self, &network_to_device_thread, "tunnel-rx");
    L.writer_thread = std::thread(thread_main, self, &device_writer_thread, "tunnel-write");
  } catch (const std::system_error& e) {
    [&] { CLOG_WARN(kTarget, std::string("Cannot start the tunnel threads: ") + e.what()); }();
    L.gate = -1;
    L.gate.notify_all();
    return false;
  }
  L.dev_fd = L.device->release_descriptor();
  if (L.dev_fd < 0) {  // a device without a descriptor: the coroutines serve it
    L.gate = -1;
    L.gate.notify_all();
    return false;
  }
  ::fcntl(L.dev_fd, F_SETFL, ::fcntl(L.dev_fd, F_GETFL) | O_NONBLOCK);
  // Out of the runtime's reactor: it would wake up for every datagram with no one waiting.
  error_code ec;
  const int released = direct->socket.release(ec);
  if (!ec) {
    L.udp_fd = released;
    L.udp_released = true;
  }
  // Offloads where the kernel has them; the threads handle both (the coroutines do not).
  const int on = 1, off = 0;
  L.udp_gro = ::setsockopt(L.udp_fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  L.udp_gso = ::setsockopt(L.udp_fd, SOL_UDP, UDP_SEGMENT, &off, sizeof off) == 0;
  L.threaded = true;
  L.gate = 1;
  L.gate.notify_all();
  return true;
}

asio::awaitable<void> start(std::shared_ptr<Loop> self, bool initiate) {
  Loop& L = *self;
  if (initiate) {
    auto r = L.engine->format_handshake_initiation(L.tick_out);
    if (r.kind == wireguard::TunnResult::Kind::WriteToNetwork) {
      // The server may not be reachable yet; the timers send the next initiation.
      if (auto err = co_await send_one(L, r.packet)) {
        [&] { CLOG_WARN(kTarget, "Failed to send handshake: " + *err); }();
      }
    }
  }
  L.started = true;
  auto ex = L.strand;
  runtime::spawn(ex, watch_shutdown(self), "tunnel.watch_shutdown");
  if (start_threads(self)) {
    runtime::spawn(ex, timers(self), "tunnel.timers");
    co_return;
  }
  runtime::spawn(ex, device_to_network(self), "tunnel.device_to_network");
  if (L.udp_fd >= 0) {
    runtime::spawn(ex, network_to_device_direct(self), "tunnel.network_to_device_direct");
  } else {
    runtime::spawn(ex, network_to_device_bonded(self), "tunnel.network_to_device_bonded");
  }
  runtime::spawn(ex, timers(self), "tunnel.timers");
}

}  // namespace

void run_tunnel(asio::any_io_executor executor, LoopDevice device, TransportLayer transport,
                wireguard::SecretKey private_key, wireguard::PublicKey peer_public_key,
                runtime::Watch<bool> shutdown, SharedStats stats, runtime::Watch<bool> finished,
                LoopOptions options) {
  auto strand = asio::make_strand(executor);
  auto loop = std::make_shared<Loop>(strand, std::move(device), std::move(transport), std::move(shutdown),
                                     std::move(stats), std::move(finished));
  wireguard::TunnelConfig config;
  config.private_key = std::move(private_key);
  config.peer_public_key = peer_public_key;
  auto engine = wireguard::Tunnel::create(std::move(config));
  if (!engine) {
    [&] { CLOG_ERROR(kTarget, "Failed to create WireGuard tunnel state: " + engine.error()); }();
    return;  // releasing the loop closes the device and the socket
  }
  loop->engine = std::move(*engine);

  loop->tun_device = dynamic_cast<tun::TunDevice*>(loop->device.get());
  if (auto* d = loop->transport->direct()) {
    d->socket.native_non_blocking(true);
    loop->udp_fd = d->socket.native_handle();
    enlarge_socket_buffers(loop->udp_fd);
  }
  loop->stop_timer.expires_at(asio::steady_timer::time_point::max());
  runtime::spawn(strand, start(loop, options.initiate), "tunnel.start");
}

}  // namespace corvane::tunnel
