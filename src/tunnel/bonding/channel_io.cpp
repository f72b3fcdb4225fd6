/*
 * Moves bonding datagrams between one UDP socket per network interface and a sink. start spawns a
 * discovery loop that lists the interfaces, plans steps against the shared channel table, opens a
 * socket for each step, enters it in the table with its announce datagram, and spawns a receive
 * task for it on the socket's strand. Receive tasks read batches, parse the bonding headers, and
 * hand data to the sink in batches and pongs one by one. stop closes every adopted socket and
 * wakes every sleeping coroutine; a socket adopted after stop is closed at once.
 */
#include "tunnel/bonding/channel_io.hpp"

#include "log/log.hpp"
#include "errors/os_error.hpp"
#include "runtime/runtime.hpp"
#include "tunnel/bonding/discovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

namespace corvane::tunnel::bonding {

namespace asio = boost::asio;
using relay_common::BondingHeader;
using relay_common::HEADER_SIZE;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kTarget = "corvane::tunnel::bonding";
// Receive calls (each up to UdpRecvBatch::kMessages datagrams) per wake-up before the task
// lets other work run.
constexpr int kBatchesPerWake = 4;
// After a wake-up that brought only errors: a socket that keeps failing is not spun on.
constexpr auto kErrorPause = 50ms;

}  // namespace

// The first false from on_data stops the loop, and later entries are not delivered.
asio::awaitable<bool> ChannelSink::on_data_batch(std::vector<ReceivedData> entries) {
  for (auto& e : entries) {
    if (!co_await on_data(e.header, std::move(e.payload))) co_return false;
  }
  co_return true;
}

ChannelIo::ChannelIo(asio::any_io_executor executor, SharedChannelTable table, asio::ip::udp::endpoint aggregator,
                     relay_common::SessionToken token, std::weak_ptr<ChannelSink> sink, ChannelIoOptions options)
    : executor_(std::move(executor)),
      table_(std::move(table)),
      aggregator_(aggregator),
      token_(token),
      sink_(std::move(sink)),
      options_(std::move(options)) {}

// stop returns at once when it has already run, so destroying an object that was stopped does
// nothing more.
ChannelIo::~ChannelIo() { stop(); }

void ChannelIo::start() {
  runtime::spawn(executor_, discovery_loop(shared_from_this()), "bonding.discovery");
}

void ChannelIo::stop() {
  std::vector<std::shared_ptr<ChannelSocket>> open;
  {
    std::lock_guard lk(sockets_m_);
    // The flag is set under the same lock that adopt takes, so every socket is either closed here
    // or refused by adopt.
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& w : sockets_) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
    sockets_.clear();
  }
  for (auto& s : open) s->close();
  // Wakes sleep() callers, so the discovery loop and any error pause end without waiting for their
  // timers.
  stop_signal_.send(true);
}

bool ChannelIo::adopt(const std::shared_ptr<ChannelSocket>& socket) {
  std::lock_guard lk(sockets_m_);
  if (stopped()) {
    socket->close();
    return false;
  }
  // Expired entries are pruned on each adopt, so replaced sockets do not pile up in the list.
  std::erase_if(sockets_, [](const auto& w) { return w.expired(); });
  sockets_.push_back(socket);
  return true;
}

ChannelIoCounters ChannelIo::counters() const {
  return {malformed_.load(), receive_errors_.load(), announces_sent_.load(), sends_dropped_.load()};
}

asio::awaitable<bool> ChannelIo::sleep(std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  // The version is taken before the check, so a stop between the check and the wait still changes
  // it and the wait returns.
  const auto seen = stop_signal_.version();
  if (stopped()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            stop_signal_.async_wait_changed(seen, asio::as_tuple(asio::use_awaitable)));
  // False when woken by stop, true when the timer ran out.
  co_return !stopped();
}

asio::awaitable<bool> ChannelIo::wait_first_pass(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto seen = first_pass_.version();
  // True once a first pass has ended; false when the limit runs out first.
  if (first_pass_.get()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            first_pass_.async_wait_changed(seen, asio::as_tuple(asio::use_awaitable)));
  co_return first_pass_.get();
}

int ChannelIo::try_send(ChannelSocket& socket, std::span<const std::uint8_t> datagram) {
  // After stop nothing is sent, and the call reports EBADF.
  if (stopped()) return EBADF;
  const int err = socket.try_send_control(datagram);
  // Every non-zero error counts as a dropped send; the errno is passed on to the caller.
  if (err != 0) sends_dropped_.fetch_add(1, std::memory_order_relaxed);
  return err;
}

void ChannelIo::send_pings(const std::vector<OutgoingPing>& pings) {
  for (const auto& job : pings) {
    if (!job.socket) continue;
    // A job's announce goes before its ping packet and is counted only when accepted; a failed
    // ping shows only in the drop counter.
    if (!job.announce.empty() && try_send(*job.socket, job.announce) == 0) {
      announces_sent_.fetch_add(1, std::memory_order_relaxed);
    }
    try_send(*job.socket, job.packet);
  }
}

asio::awaitable<void> ChannelIo::discovery_loop(std::shared_ptr<ChannelIo> self) {
  ChannelIo& me = *self;
  for (;;) {
    const bool all_made = co_await me.run_pass();
    // Set after the first pass whatever its outcome, so waiters are released even when no channel
    // could be made.
    if (!me.first_pass_.get()) me.first_pass_.send(true);
    // With a discovery interval of 10 s and a retry interval of 2 s, a pass with a failed bind is
    // followed by a 2 s pause and a complete one by 10 s.
    const auto pause = all_made ? me.options_.discovery_interval
                                : std::min(me.options_.retry_interval, me.options_.discovery_interval);
    const bool go_on = co_await me.sleep(pause);
    if (!go_on) break;
  }
}

asio::awaitable<bool> ChannelIo::run_pass() {
  // Returns true on stop so no shorter retry pause is chosen; the loop ends at its next sleep.
  if (stopped()) co_return true;
  bool all_made = true;
  // An injected discovery function takes precedence over the system's interface list.
  const auto found = options_.discover ? options_.discover() : discover_interfaces();
  std::vector<DiscoveryStep> steps;
  {
    // The plan is made under the read lock, which is released before any socket is opened.
    auto table = co_await table_->read();
    steps = plan_discovery(*table, found);
  }
  for (const auto& step : steps) {
    if (stopped()) co_return true;
    // The socket is made outside the table's lock: sending and switching never wait for it.
    auto opened = ChannelSocket::open(executor_, step.name, step.address, aggregator_, options_.pin);
    if (!opened) {
      CLOG_DEBUG(kTarget, fmt::format("Could not bind to interface {}: {}", step.name, opened.error()));
      // A failed bind marks the pass incomplete, so the next pass comes after the retry interval.
      all_made = false;
      continue;
    }
    std::shared_ptr<ChannelSocket> socket = std::move(*opened);
    // adopt fails only after stop, and it has already closed the socket.
    if (!adopt(socket)) co_return true;

    Channel channel;
    channel.name = step.name;
    channel.interface_type = ChannelManager::classify_interface(step.name);
    channel.socket = socket;
    channel.address = step.address;
    channel.if_index = step.if_index;
    channel.last_sample = std::chrono::steady_clock::now();
    std::optional<Channel> old;
    std::uint16_t id = 0;
    std::vector<std::uint8_t> announce;
    {
      auto table = co_await table_->write();
      // The old channel leaves the table here, and its socket is closed after the write lock is
      // released.
      if (step.replaces) {
        old = table->remove(*step.replaces);
        // Only the user leaves Disabled.
        if (old && old->state == CHANNEL_DISABLED) channel.state = CHANNEL_DISABLED;
      } else if (table->find_by_name(step.name)) {
        socket->close();
        continue;
      }
      // The announce carries the id the table assigns, so it is built after add and stored on the
      // channel's entry.
      id = table->add(std::move(channel));
      relay_common::ChannelAnnounce message;
      message.session_token = token_;
      message.channel = {id, step.name, ChannelManager::classify_interface(step.name)};
      message.mode = 0;
      announce = relay_common::control_datagram(id, message);
      table->find(id)->announce = announce;
    }
    // Closing the old socket ends its receive task, which checks closed() on each turn.
    if (old && old->socket) old->socket->close();
    if (options_.pin) {
      CLOG_INFO(kTarget, "Bonding channel created with interface pinning", {"interface", step.name},
                      {"ip", step.address.to_string()}, {"channel_id", id});
    }
    if (old) {
      CLOG_INFO(kTarget, fmt::format("Bonding: channel {} of interface {} replaced by channel {} ({})", old->id,
                                           step.name, id, step.address.to_string()));
    } else {
      CLOG_INFO(kTarget, fmt::format("Bonding: created channel {} for interface {} ({})", id, step.name,
                                           step.address.to_string()));
    }
    // Each receive task holds shared pointers to this object and to its socket, so neither goes
    // away while it runs.
    runtime::spawn(socket->strand(), receive_task(shared_from_this(), socket), "bonding.receive");
    if (try_send(*socket, announce) == 0) announces_sent_.fetch_add(1, std::memory_order_relaxed);
  }
  co_return all_made;
}

asio::awaitable<void> ChannelIo::receive_task(std::shared_ptr<ChannelIo> self, std::shared_ptr<ChannelSocket> socket) {
  // Held by the task itself: the buffers are large (a batch of the largest datagrams).
  auto batch = std::make_unique<UdpRecvBatch>();
  batch->set_gro(socket->gro());
  while (!self->stopped() && !socket->closed()) {
    const auto readable = co_await socket->wait_readable();
    // Cancellation, stop or a closed socket ends the task; other wait errors count as a failure,
    // which brings on the pause when nothing is read.
    if ((!readable && readable.error().is(Error::Code::cancelled)) || self->stopped() || socket->closed()) break;
    bool got = false;
    bool failed = !readable;
    for (int i = 0; i < kBatchesPerWake; ++i) {
      const int m = socket->try_receive_batch(*batch);
      // -EAGAIN: the socket is drained. -EBADF: the socket was closed under the task, which ends.
      if (m == -EAGAIN) break;
      if (m == -EBADF) co_return;
      if (m < 0) {
        // The error was taken off the socket by reading it; the next datagram may be fine.
        self->receive_errors_.fetch_add(1, std::memory_order_relaxed);
        failed = true;
        // A non-transient error marks the socket broken, but reading goes on.
        if (!transient_receive_error(-m)) socket->mark_broken();
        continue;
      }
      got = true;
      // False means the sink is gone or refused the data; the task ends.
      if (!co_await self->deliver(*batch, m)) co_return;
      // A short batch means the queue is drained, so the remaining rounds of this wake-up are
      // skipped.
      if (static_cast<std::size_t>(m) < UdpRecvBatch::kMessages) break;
    }
    // Pauses only when a wake-up brought errors and no data; a stop during the pause ends the
    // task.
    if (failed && !got && !co_await self->sleep(kErrorPause)) break;
  }
}

asio::awaitable<bool> ChannelIo::deliver(const UdpRecvBatch& batch, int messages) {
  auto sink = sink_.lock();
  // Once the sink is gone, every receive task ends at its next delivery.
  if (!sink) co_return false;
  std::vector<ReceivedData> data;
  data.reserve(static_cast<std::size_t>(messages));
  for (int i = 0; i < messages; ++i) {
    // Empty or cut short by the buffer: no datagram comes out of it.
    const Datagrams datagrams = batch.datagrams(static_cast<std::size_t>(i));
    if (datagrams.whole.empty()) {
      malformed_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // One received message can yield several datagrams, each parsed and checked on its own.
    for (const auto datagram : datagrams) {
      auto parsed = BondingHeader::read_from(datagram);
      auto* header = std::get_if<BondingHeader>(&parsed);
      // A header claiming 1000 payload bytes on a datagram with only 600 bytes after the header is
      // dropped and counted as malformed.
      if (!header || datagram.size() < HEADER_SIZE + header->payload_len) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const auto payload = datagram.subspan(HEADER_SIZE, header->payload_len);
      if (!header->is_control()) {
        // The payload is copied because the batch's buffers are reused by the next receive.
        data.push_back({*header, std::vector<std::uint8_t>(payload.begin(), payload.end())});
        continue;
      }
      auto message = relay_common::decode(payload);
      if (!message) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // Only pongs reach the sink; other decoded control messages are dropped here without being
      // counted.
      if (const auto* pong = std::get_if<relay_common::Pong>(&*message)) {
        const relay_common::Pong copy = *pong;
        const std::uint16_t channel_id = header->channel_id;
        co_await sink->on_pong(channel_id, copy);
      }
    }
  }
  // Batches with only control or malformed datagrams do not call the sink's data handler.
  if (data.empty()) co_return true;
  co_return co_await sink->on_data_batch(std::move(data));
}

}  // namespace corvane::tunnel::bonding
