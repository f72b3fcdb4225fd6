// The direct path on threads.
//
// Both directions spend nearly all their time in system calls (the device read or write, the
// socket send or receive, and the kernel's processing of the packet that each of these runs
// on the caller's core). A thread for the device-to-network direction, and two for the other
// (receive + decrypt, then device writes), let them run on several cores at once; the engine
// seals and opens concurrently (it locks only its bookkeeping). Each thread first drains its
// descriptor without blocking and only waits in poll(2) once it is empty, so a busy tunnel
// makes no wait calls at all.
//
// A bonded carrier that offers the threads its side runs on them the same way: the sending
// thread hands each wake-up to the carrier, which sends every link's share with one call, and
// the receiving thread takes the carrier's datagrams in order instead of reading a socket.
#include "platform/wake_event.hpp"
#include "runtime/runtime.hpp"
#include "tunnel/loop_calls.hpp"
#include "tunnel/loop_state.hpp"

#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane::tunnel::detail {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::atomic<ssize_t (*)(int, void*, std::size_t)> read_call{&::read};
std::atomic<ssize_t (*)(int, const void*, std::size_t)> write_call{&::write};
std::atomic<UdpRecvBatch::RecvCall> recv_call{&platform::receive_messages};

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

void sleep_for(Loop& L, std::chrono::milliseconds d) { (void)wait_for(L, -1, 0, static_cast<int>(d.count())); }

// Sends the batch, waiting for socket space, and empties it; each datagram that cannot go is
// logged.
void flush(Loop& L, UdpSendBatch& batch, Throttle& throttle) {
  if (L.bonded_io) {
    // The carrier takes the whole wake-up at once (the batch has no segmented runs here).
    if (!batch.empty() && !L.stopping) {
      std::array<std::span<const std::uint8_t>, UdpSendBatch::kMessages> datagrams;
      for (std::size_t i = 0; i < batch.size(); ++i) datagrams[i] = batch.message(i);
      const auto out = L.bonded_io->send_batch_now(std::span(datagrams.data(), batch.size()));
      for (std::size_t i = 0; i < out.failed; ++i) {
        log_throttled(throttle, log::Level::warn, "UDP send error: " + out.last_error->message());
      }
    }
    batch.clear();
    return;
  }
  for (;;) {
    const auto p = batch.send_some(L.udp_fd);
    if (p.state == UdpSendBatch::Progress::done) break;
    if (p.state == UdpSendBatch::Progress::refused) {
      log_throttled(throttle, log::Level::warn, "UDP send error: " + errno_text(p.error));
      continue;
    }
    if (wait_for(L, L.udp_fd, POLLOUT, -1) == Wake::Stop) break;
  }
  batch.clear();
}

void send_held(Loop& L, UdpSendBatch& batch, Throttle& throttle) {
  while (!take_held(L, batch)) flush(L, batch, throttle);
  flush(L, batch, throttle);
}

// One datagram, waiting for socket space; the error when it could not be sent.
std::optional<Error> send_now(Loop& L, std::span<const std::uint8_t> d) {
  if (L.bonded_io) {
    const std::span<const std::uint8_t> one[] = {d};
    auto out = L.bonded_io->send_batch_now(one);
    if (out.sent == 0) return *out.last_error;
    return std::nullopt;
  }
  for (;;) {
    const int e = send_datagram(L.udp_fd, d);
    if (e == 0) return std::nullopt;
    if (e != EAGAIN) return errno_error(e);
    if (wait_for(L, L.udp_fd, POLLOUT, -1) == Wake::Stop) return stopping_error();
  }
}

// One whole packet to the device; the error when it could not be written.
std::optional<Error> write_device_now(Loop& L, std::span<const std::uint8_t> p) {
  for (;;) {
    const ssize_t n = write_call.load(std::memory_order_relaxed)(L.dev_fd, p.data(), p.size());
    if (n >= 0) {
      if (static_cast<std::size_t>(n) != p.size())
        return Error(Error::Code::io, std::make_error_code(std::errc::message_size).message());
      return std::nullopt;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_error(errno);
    if (wait_for(L, L.dev_fd, POLLOUT, -1) == Wake::Stop) return stopping_error();
  }
}

// Device to network: takes every packet waiting (up to a batch), seals them into the batch and
// sends it with one sendmmsg.
void device_to_network_thread(const std::shared_ptr<Loop>& self) {
  Loop& L = *self;
  Backoff backoff;
  auto& batch = L.tx_batch;
  while (!L.stopping) {
    std::uint64_t plain = 0;
    std::size_t reads = 0, empty_reads = 0;
    int read_errno = 0;
    bool drained = false;
    while (reads < kSendBatch && !L.stopping) {
      const ssize_t n = read_call.load(std::memory_order_relaxed)(L.dev_fd, L.device_buf.data(), L.device_buf.size());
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
      const std::span<const std::uint8_t> packet(L.device_buf.data(), len);
      if (auto reply = dns_block_reply(L, packet)) {
        if (auto err = write_device_now(L, *reply))
          log_throttled(L.t_dns_write, log::Level::warn, std::string(kDnsBlockWriteError) + err->message());
        continue;
      }
      if (!batch.fits(len)) flush(L, batch, L.t_udp_send);
      plain += seal(L, batch, packet);
    }
    if (reads > 0) {
      send_held(L, batch, L.t_udp_send);
    } else {
      flush(L, batch, L.t_udp_send);
    }
    count(self, plain, 0);
    if (read_errno != 0) {
      log_throttled(L.t_tun_read, log::Level::warn, "TUN read error: " + errno_text(read_errno));
      sleep_for(L, backoff.next());
      continue;
    }
    backoff.reset();
    if (drained) {
      (void)wait_for(L, L.dev_fd, POLLIN, -1);
    } else if (reads > 0 && empty_reads == reads) {
      // Only empty reads (a device whose other end is gone reads as empty for ever).
      sleep_for(L, 10ms);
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

// Opens one datagram into batch `b` (handing `b` to the writer first when it is full) and
// sends a protocol answer back at once. Returns the batch to go on with; null when stopping.
RxBatch* open_into_batch(Loop& L, RxBatch* b, std::span<const std::uint8_t> datagram) {
  if (b->count == kRxPackets || kRxArena - b->used < datagram.size()) {
    rx_publish(L);
    b = rx_slot(L);
    if (!b) return nullptr;
  }
  const auto o = open(L, datagram, std::span<std::uint8_t>(b->arena.data() + b->used, kRxArena - b->used));
  if (o.kind == Opened::packet) {
    const auto offset = static_cast<std::size_t>(o.data.data() - b->arena.data());
    b->packets[b->count++] = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(o.data.size())};
    b->used = offset + o.data.size();
  } else if (o.kind == Opened::reply) {
    if (auto err = send_now(L, o.data)) log_throttled(L.t_reply_send, log::Level::warn, "UDP send error: " + err->message());
  }
  return b;
}

// Network to device, first half: every datagram waiting (in recvmmsg batches) is opened into a
// batch for the writer; handshake answers go back to the server from here.
void network_to_device_thread(const std::shared_ptr<Loop>& self) {
  Loop& L = *self;
  Backoff backoff;
  bool got_since_wait = false;
  while (!L.stopping) {
    const int m = L.rx.receive(L.udp_fd, recv_call.load(std::memory_order_relaxed));
    if (m == -EAGAIN) {
      got_since_wait = false;
      (void)wait_for(L, L.udp_fd, POLLIN, -1);
      continue;
    }
    if (m < 0) {
      // A refused port (ICMP) is reported once on a connected socket and clears itself; other
      // errors may persist, so the thread slows down instead of spinning.
      log_throttled(L.t_udp_recv, log::Level::warn, "UDP recv error: " + errno_text(-m));
      if (!got_since_wait) sleep_for(L, backoff.next());
      got_since_wait = false;
      continue;
    }
    backoff.reset();
    got_since_wait = got_since_wait || m > 0;
    RxBatch* b = rx_slot(L);
    if (!b) break;
    for (int i = 0; i < m && b; ++i) {
      for (auto d : L.rx.datagrams(static_cast<std::size_t>(i))) {
        b = open_into_batch(L, b, d);
        if (!b) break;
      }
    }
    // An empty batch is not handed over; its slot is taken again next time.
    if (b && b->count > 0) rx_publish(L);
    if (m > 0) send_held(L, L.replies, L.t_reply_send);
  }
}

// The same first half over a bonded carrier: it receives on its links and hands the
// datagrams due in order, which are opened here.
void network_to_device_bonded_thread(const std::shared_ptr<Loop>& self) {
  Loop& L = *self;
  while (!L.stopping) {
    RxBatch* b = nullptr;
    bool got = false;
    const bool open_carrier = L.bonded_io->receive_now(
        [&](std::span<const std::uint8_t> d) {
          got = true;
          if (!b && !L.stopping) b = rx_slot(L);
          if (b) b = open_into_batch(L, b, d);
        },
        kTick);
    if (b && b->count > 0) rx_publish(L);
    if (got) send_held(L, L.replies, L.t_reply_send);
    if (!open_carrier) {
      // Only an orderly end closes the carrier (a disconnect closes the links before it stops
      // the loop, so that nothing more leaves by them): nothing more will come, and nothing
      // went wrong.
      CLOG_DEBUG(kTarget, "Bonded carrier closed: the receive thread ends");
      return;
    }
  }
}

// Network to device, second half: writes the opened packets to the device in order, so that
// the kernel's processing of each write (the receiving application's TCP, for one) runs on a
// core of its own while the next datagrams are received and opened.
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
        log_throttled(L.t_tun_write, log::Level::warn, "TUN write error: " + err->message());
      }
      plain += len;
    }
    {
      std::lock_guard g(ring.m);
      ++ring.consumed;
    }
    ring.not_full.notify_one();
    count(self, 0, plain);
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

}  // namespace

void wake_threads(Loop& L) {
  if (L.bonded_io) L.bonded_io->wake_receiver();
  if (L.wake_fd >= 0) platform::signal_wake_event(L.wake_fd);
  if (L.rx_ring) {
    { std::lock_guard g(L.rx_ring->m); }  // a thread that saw `stopping` false is waiting now
    L.rx_ring->not_empty.notify_all();
    L.rx_ring->not_full.notify_all();
  }
}

bool start_threads(const std::shared_ptr<Loop>& self) {
  Loop& L = *self;
  auto* direct = L.transport->direct();
  auto* bonded = L.transport->bonded();
  BondedThreadIo* bonded_io = bonded ? bonded->thread_io() : nullptr;
  if ((!direct || L.udp_fd < 0) && !bonded_io) return false;
  L.wake_fd = platform::open_wake_event();
  if (L.wake_fd < 0) {
    CLOG_WARN(kTarget, "No eventfd for the tunnel threads: " + errno_text(errno));
    return false;
  }
  try {
    L.rx_ring = std::make_unique<RxRing>();
    L.tx_thread = std::thread(thread_main, self, &device_to_network_thread, "tunnel-tx");
    L.rx_thread = std::thread(thread_main, self, bonded_io ? &network_to_device_bonded_thread : &network_to_device_thread,
                              "tunnel-rx");
    L.writer_thread = std::thread(thread_main, self, &device_writer_thread, "tunnel-write");
  } catch (const std::system_error& e) {
    CLOG_WARN(kTarget, std::string("Cannot start the tunnel threads: ") + e.what());
    L.gate = -1;
    L.gate.notify_all();
    return false;
  }
  L.dev_fd = L.device->release_descriptor();
  if (L.dev_fd < 0) {
    CLOG_WARN(kTarget, "The tunnel device has no descriptor for the packet threads");
    L.gate = -1;
    L.gate.notify_all();
    return false;
  }
  ::fcntl(L.dev_fd, F_SETFL, ::fcntl(L.dev_fd, F_GETFL) | O_NONBLOCK);
  if (bonded_io) {
    // The carrier's sockets stay its own: the threads only hand it datagrams and take them.
    L.bonded_io = bonded_io;
    L.threaded = true;
    return true;
  }
  // Out of the runtime's reactor: it would wake up for every datagram with no one waiting.
  boost::system::error_code ec;
  const int released = direct->socket.release(ec);
  if (!ec) {
    L.udp_fd = released;
    L.udp_released = true;
  }
  // Offloads where the kernel has them; the threads handle both.
  const auto offloads = enable_offloads(L.udp_fd);
  L.tx_batch.set_gso(offloads.gso);
  L.rx.set_gro(offloads.gro);
  L.threaded = true;
  return true;
}

void open_threads(Loop& L) {
  L.gate = 1;
  L.gate.notify_all();
}

}  // namespace corvane::tunnel::detail

namespace corvane::tunnel {

LoopSystemCalls replace_loop_calls_for_tests(LoopSystemCalls calls) {
  return {detail::read_call.exchange(calls.read), detail::write_call.exchange(calls.write),
          detail::recv_call.exchange(calls.receive_messages)};
}

}  // namespace corvane::tunnel
