#include "tunnel/bonding/layer.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <thread>

namespace corvane::tunnel::bonding {

namespace asio = boost::asio;
using relay_common::BondingHeader;
using relay_common::HEADER_SIZE;
using namespace std::chrono_literals;

namespace {

// When every link's queue is full, what is left of a wake-up looks for room this often.
constexpr auto kRoomPoll = 1ms;
// With datagrams held for a gap, recv() looks again at least this often: the monitor may have
// shortened the wait meanwhile.
constexpr auto kPendingPoll = 2ms;
// A segmented run leaves as one buffer: a quarter of what the link's queue may hold keeps it
// from going far past the few milliseconds the queue is sized to.
std::size_t gso_run_bytes_for(int send_buffer) { return static_cast<std::size_t>(std::max(send_buffer, 0)) / 4; }

// How often a sending thread looks again at a table a writer holds.
constexpr auto kTableRetry = std::chrono::microseconds(50);

}  // namespace

CopyOutcome send_copies(std::span<const std::uint16_t> chosen, std::span<const std::uint16_t> spare, std::uint8_t mode,
                        const std::function<int(std::uint16_t, std::uint8_t)>& send) {
  CopyOutcome out;
  auto one = [&](std::uint16_t id, std::uint8_t kind) {
    const int err = send(id, kind);
    if (err == 0) {
      ++out.taken;
    } else {
      out.last_error = err;
    }
    return err;
  };
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const bool copy = mode == MODE_REDUNDANT && i > 0;
    const int err = one(chosen[i], copy ? relay_common::KIND_DUPLICATE : relay_common::KIND_DATA);
    if (err == EAGAIN && mode != MODE_REDUNDANT && !spare.empty()) one(spare.front(), relay_common::KIND_DATA);
  }
  return out;
}

Error bonding_error(BondingErrc e) {
  using Code = Error::Code;
  switch (e) {
    case BondingErrc::no_active_channels: return Error(Code::network, "No active bonding channels available");
    case BondingErrc::channel_closed: return Error(Code::network, "Channel closed");
    case BondingErrc::buffer_too_small: return Error(Code::invalid_input, "Buffer too small for payload");
    case BondingErrc::datagram_too_large: return Error(Code::invalid_input, "Datagram too large for a bonded link");
    case BondingErrc::stopped: return Error(Code::cancelled, "Bonding layer stopped");
  }
  return Error(Code::other, "Bonding error");
}

struct BondingLayer::SendWork {
  struct Lane {
    std::shared_ptr<ChannelSocket> socket;
    std::uint16_t id = 0;
    ByteCounter counter;
    // Made once per pooled working set and reused.
    std::unique_ptr<UdpSendBatch> batch = std::make_unique<UdpSendBatch>(kLaneArena);
    std::vector<std::uint32_t> copies;         // the copy behind each datagram of the batch
    std::vector<std::uint32_t> message_ends;  // per message: where its datagrams end in `copies`
  };
  struct Copy {
    std::uint32_t datagram = 0;
    std::uint16_t lane = 0;
    int result = 0;
  };
  // Per datagram: its number, its chosen channels (a range of `chosen`), its copies (a range
  // of `copies`, in the order send_copies made them) and why it cannot go at all.
  struct Planned {
    std::uint32_t sequence = 0;
    std::uint32_t chosen_begin = 0, chosen_end = 0;
    std::uint32_t copies_begin = 0, copies_end = 0;
    BondingErrc refused{};  // 0: it may go
  };
  // One lane's batch holds a full wake-up of the largest datagrams that a link's MTU lets
  // through, and any single datagram up to MAX_DATAGRAM.
  static constexpr std::size_t kLaneArena = 128 * 1024;

  std::vector<Lane> lanes;  // the first `lane_count` are this call's
  std::size_t lane_count = 0;
  std::vector<Planned> planned;
  std::vector<std::uint16_t> chosen;
  std::vector<Copy> copies;
  std::vector<std::uint16_t> spare;
  std::vector<int> results;           // of one flush
  std::vector<std::uint8_t> taken;    // per datagram
  std::vector<int> errors;            // per datagram: the last copy's refusal
  std::vector<std::uint32_t> round;   // the datagrams a round sends
  std::vector<std::uint32_t> retry;   // those no link had room for

  std::uint16_t lane_of(std::uint16_t id) const {
    for (std::size_t i = 0; i < lane_count; ++i) {
      if (lanes[i].id == id) return static_cast<std::uint16_t>(i);
    }
    return 0;  // every chosen channel has a lane
  }
};

BondingLayer::BondingLayer(asio::any_io_executor executor, asio::ip::udp::endpoint aggregator, std::uint8_t mode,
                           relay_common::SessionToken token, BondingOptions options)
    : executor_(std::move(executor)),
      aggregator_(aggregator),
      token_(token),
      options_(std::move(options)),
      table_(std::make_shared<runtime::AsyncRwLock<ChannelManager>>(aggregator)),
      mode_(mode <= MODE_QUALITY ? mode : MODE_SPEED) {}

BondingLayer::~BondingLayer() { stop(); }

void BondingLayer::start() {
  if (started_.exchange(true)) return;
  io_ = std::make_shared<ChannelIo>(executor_, table_, aggregator_, token_, weak_from_this(), options_.channels);
  io_->start();
  if (options_.monitor_interval.count() > 0) runtime::spawn(executor_, monitor_loop(shared_from_this()), "bonding.monitor");
}

void BondingLayer::stop() {
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  if (io_) io_->stop();
  // Receive tasks waiting for room see the stop; recv() and receive_now() see the queue closed.
  space_bell_.send(true);
  data_bell_.send(true);
  { std::lock_guard lk(incoming_m_); }  // a receive_now that saw the layer running is waiting now
  data_cv_.notify_all();
}

asio::awaitable<bool> BondingLayer::wait_first_discovery(std::chrono::milliseconds limit) {
  if (!io_) co_return false;
  co_return co_await io_->wait_first_pass(limit);
}

bool BondingLayer::set_mode(std::uint8_t mode) {
  if (mode > MODE_QUALITY) return false;
  mode_.store(mode, std::memory_order_relaxed);
  return true;
}

ReorderStats BondingLayer::reorder_stats() const {
  std::lock_guard lk(recv_m_);
  return reorder_.stats();
}

std::uint64_t BondingLayer::reorder_timeout_ms() const {
  std::lock_guard lk(recv_m_);
  return reorder_.timeout_ms();
}

ChannelIoCounters BondingLayer::channel_counters() const { return io_ ? io_->counters() : ChannelIoCounters{}; }

// ---- sending ----

void BondingLayer::plan(const ChannelManager& table, std::span<const std::span<const std::uint8_t>> datagrams,
                        std::uint8_t mode, SendWork& work) {
  work.lane_count = 0;
  for (const auto& [id, c] : table.channels) {
    if (!channel_usable(c.state) || !c.socket) continue;
    if (work.lane_count == work.lanes.size()) work.lanes.emplace_back();
    auto& lane = work.lanes[work.lane_count++];
    lane.socket = c.socket;
    lane.id = id;
    lane.counter = c.bytes_since_sample;
    lane.batch->set_gso(c.socket->gso());
    lane.batch->set_gso_run_bytes(gso_run_bytes_for(c.socket->send_buffer()));
  }
  std::lock_guard lk(scheduler_m_);
  for (const auto d : datagrams) {
    auto& p = work.planned.emplace_back();
    if (d.size() > MAX_DATAGRAM) {
      p.refused = BondingErrc::datagram_too_large;
      continue;
    }
    p.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
    scheduler_.select_channels(table, d.size(), mode, picked_);
    p.chosen_begin = static_cast<std::uint32_t>(work.chosen.size());
    for (const Channel* c : picked_) {
      if (c->socket) work.chosen.push_back(c->id);
    }
    p.chosen_end = static_cast<std::uint32_t>(work.chosen.size());
    if (p.chosen_begin == p.chosen_end) p.refused = BondingErrc::no_active_channels;
  }
}

bool BondingLayer::transmit(std::span<const std::span<const std::uint8_t>> datagrams, std::uint8_t mode,
                            SendWork& work) {
  auto flush = [&](SendWork::Lane& lane) {
    if (lane.batch->empty()) return;
    work.results.assign(lane.batch->size(), EAGAIN);
    lane.socket->try_send_batch(*lane.batch, work.results);
    // With segmentation offload one message carries a run of copies, all with its result.
    std::size_t k = 0;
    for (std::size_t m = 0; m < lane.message_ends.size(); ++m) {
      for (; k < lane.message_ends[m]; ++k) {
        auto& copy = work.copies[lane.copies[k]];
        copy.result = work.results[m];
        // Only bytes a socket took count towards the link's measured rate.
        if (copy.result == 0) lane.counter.add(HEADER_SIZE + datagrams[copy.datagram].size());
      }
    }
    if (lane.socket->gso() && !lane.batch->gso()) lane.socket->gso_refused();
    lane.batch->clear();
    lane.copies.clear();
    lane.message_ends.clear();
  };
  auto flush_all = [&] {
    for (std::size_t l = 0; l < work.lane_count; ++l) flush(work.lanes[l]);
  };
  auto enqueue = [&](std::uint32_t i, std::uint16_t channel_id, std::uint8_t kind) {
    const std::uint16_t l = work.lane_of(channel_id);
    auto& lane = work.lanes[l];
    const auto d = datagrams[i];
    if (!lane.batch->fits(HEADER_SIZE + d.size())) flush(lane);
    const auto room = lane.batch->room().first(HEADER_SIZE + d.size());
    BondingHeader header;
    header.kind = kind;
    header.channel_id = channel_id;
    header.sequence = work.planned[i].sequence;
    header.payload_len = static_cast<std::uint16_t>(d.size());
    header.write_to(room);
    if (!d.empty()) std::memcpy(room.data() + HEADER_SIZE, d.data(), d.size());
    lane.batch->add(room);
    lane.copies.push_back(static_cast<std::uint32_t>(work.copies.size()));
    if (lane.batch->size() > lane.message_ends.size()) lane.message_ends.push_back(0);
    lane.message_ends.back() = static_cast<std::uint32_t>(lane.copies.size());
    work.copies.push_back({i, l, EAGAIN});
  };
  auto chosen_of = [&](const SendWork::Planned& p) {
    return std::span<const std::uint16_t>(work.chosen.data() + p.chosen_begin, p.chosen_end - p.chosen_begin);
  };
  auto any_full = [&](std::size_t from) {
    for (std::size_t c = from; c < work.copies.size(); ++c) {
      if (work.copies[c].result == EAGAIN) return true;
    }
    return false;
  };

  // The chosen copies of every datagram of this round, each link's share in one call.
  const std::size_t round_begin = work.copies.size();
  for (const std::uint32_t i : work.round) {
    auto& p = work.planned[i];
    p.copies_begin = static_cast<std::uint32_t>(work.copies.size());
    send_copies(chosen_of(p), {}, mode, [&](std::uint16_t id, std::uint8_t kind) {
      enqueue(i, id, kind);
      return 0;
    });
    p.copies_end = static_cast<std::uint32_t>(work.copies.size());
  }
  flush_all();

  // Speed, Quality: the same rule again with those answers, so a copy that a full socket
  // refused goes to a spare channel.
  if (mode != MODE_REDUNDANT && work.lane_count > 1 && any_full(round_begin)) {
    for (const std::uint32_t i : work.round) {
      const auto& p = work.planned[i];
      const auto chosen = chosen_of(p);
      work.spare.clear();
      for (std::size_t l = 0; l < work.lane_count; ++l) {
        if (work.lanes[l].id != chosen.front()) work.spare.push_back(work.lanes[l].id);
      }
      std::uint32_t next = p.copies_begin;
      send_copies(chosen, work.spare, mode, [&](std::uint16_t id, std::uint8_t kind) {
        if (next < p.copies_end) return work.copies[next++].result;
        enqueue(i, id, kind);
        return 0;
      });
    }
    flush_all();
  }

  // What no link had room for, and only for that reason, may go in a later round.
  work.retry.clear();
  if (!any_full(round_begin)) return false;
  // 1: a copy was taken; 2: a copy was refused for another reason.
  work.taken.assign(work.planned.size(), 0);
  for (std::size_t c = round_begin; c < work.copies.size(); ++c) {
    const auto& copy = work.copies[c];
    if (copy.result == 0) {
      work.taken[copy.datagram] |= 1;
    } else if (copy.result != EAGAIN) {
      work.taken[copy.datagram] |= 2;
    }
  }
  for (const std::uint32_t i : work.round) {
    if (work.taken[i] == 0) work.retry.push_back(i);
  }
  return !work.retry.empty();
}

BondedTransport::BatchOutcome BondingLayer::tally(SendWork& work) {
  // A datagram went when any copy of it was taken, in any round.
  auto& taken = work.taken;
  taken.assign(work.planned.size(), 0);
  auto& error = work.errors;
  error.assign(work.planned.size(), 0);
  for (const auto& c : work.copies) {
    if (c.result == 0) {
      taken[c.datagram] = 1;
    } else {
      error[c.datagram] = c.result;
    }
  }
  BatchOutcome out;
  std::size_t last_failed = 0;
  for (std::size_t i = 0; i < work.planned.size(); ++i) {
    if (taken[i]) {
      ++out.sent;
      continue;
    }
    ++out.failed;
    last_failed = i;
  }
  // Made once per batch, not per datagram that failed.
  if (out.failed > 0) {
    const auto& p = work.planned[last_failed];
    out.last_error = p.refused != BondingErrc{}
                         ? bonding_error(p.refused)
                         : datagram_error(boost::system::error_code(error[last_failed], boost::system::system_category()));
  }
  return out;
}

std::optional<BatchOutcome> BondingLayer::refuse_early(std::size_t count) const {
  if (count == 0) return BatchOutcome{};
  if (!stopped()) return std::nullopt;
  BatchOutcome out;
  out.failed = count;
  out.last_error = bonding_error(BondingErrc::stopped);
  return out;
}

std::unique_ptr<BondingLayer::SendWork> BondingLayer::take_work() {
  std::unique_ptr<SendWork> work;
  {
    std::lock_guard lk(work_m_);
    if (!work_pool_.empty()) {
      work = std::move(work_pool_.back());
      work_pool_.pop_back();
    }
  }
  if (!work) work = std::make_unique<SendWork>();
  work->planned.clear();
  work->chosen.clear();
  work->copies.clear();
  return work;
}

bool BondingLayer::first_round(std::span<const std::span<const std::uint8_t>> datagrams, std::uint8_t mode,
                               SendWork& work) {
  work.round.clear();
  for (std::uint32_t i = 0; i < work.planned.size(); ++i) {
    if (work.planned[i].refused == BondingErrc{}) work.round.push_back(i);
  }
  return transmit(datagrams, mode, work);
}

BatchOutcome BondingLayer::finish(std::unique_ptr<SendWork> work) {
  auto out = tally(*work);
  for (std::size_t l = 0; l < work->lane_count; ++l) work->lanes[l].socket.reset();
  std::lock_guard lk(work_m_);
  work_pool_.push_back(std::move(work));
  return out;
}

asio::awaitable<BatchOutcome> BondingLayer::send_batch(std::span<const std::span<const std::uint8_t>> datagrams) {
  if (auto early = refuse_early(datagrams.size())) co_return std::move(*early);
  const std::uint8_t mode = mode_.load(std::memory_order_relaxed);
  auto work = take_work();
  {
    // The lock is held only to plan: the sends happen after it is released.
    std::optional<runtime::AsyncRwLock<ChannelManager>::ReadGuard> table = table_->try_read();
    if (!table) table.emplace(co_await table_->read());
    plan(**table, datagrams, mode, *work);
  }
  bool again = first_round(datagrams, mode, *work);
  if (again) {
    // Every link's queue was full at once (a burst larger than their few milliseconds): the
    // rest waits for room as on a single link, briefly, and without holding the strand.
    const auto give_up = std::chrono::steady_clock::now() + options_.room_wait;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (again && !stopped() && std::chrono::steady_clock::now() < give_up) {
      timer.expires_after(kRoomPoll);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      work->round.swap(work->retry);
      again = transmit(datagrams, mode, *work);
    }
  }
  co_return finish(std::move(work));
}

void BondingLayer::wait_for_room(const SendWork& work) {
  // Any lane's socket with room ends the wait; at most kRoomPoll, so a socket closed meanwhile
  // (its number reused, or never writable again) costs no more than the coroutines' timer.
  std::array<pollfd, 16> fds{};
  std::size_t n = 0;
  for (std::size_t l = 0; l < work.lane_count && n < fds.size(); ++l) {
    const int fd = work.lanes[l].socket->native_handle();
    if (fd >= 0) fds[n++] = {fd, POLLOUT, 0};
  }
  if (n == 0) {
    std::this_thread::sleep_for(kRoomPoll);
    return;
  }
  (void)::poll(fds.data(), n, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kRoomPoll).count()));
}

BatchOutcome BondingLayer::send_batch_now(std::span<const std::span<const std::uint8_t>> datagrams) {
  if (auto early = refuse_early(datagrams.size())) return std::move(*early);
  const std::uint8_t mode = mode_.load(std::memory_order_relaxed);
  auto work = take_work();
  {
    // Writers (the monitor's tick, a pong, a discovery pass that adds a channel) hold the
    // table for moments; a thread cannot queue behind them, so it looks again shortly.
    auto read_table = [this]() -> std::optional<runtime::AsyncRwLock<ChannelManager>::ReadGuard> {
      for (;;) {
        if (auto table = table_->try_read()) return table;
        if (stopped()) return std::nullopt;
        std::this_thread::sleep_for(kTableRetry);
      }
    };
    auto table = read_table();
    if (!table) {
      finish(std::move(work));
      return *refuse_early(datagrams.size());
    }
    plan(**table, datagrams, mode, *work);
  }
  bool again = first_round(datagrams, mode, *work);
  if (again) {
    const auto give_up = std::chrono::steady_clock::now() + options_.room_wait;
    while (again && !stopped() && std::chrono::steady_clock::now() < give_up) {
      wait_for_room(*work);
      work->round.swap(work->retry);
      again = transmit(datagrams, mode, *work);
    }
  }
  return finish(std::move(work));
}

asio::awaitable<Result<std::size_t>> BondingLayer::send(std::span<const std::uint8_t> datagram) {
  const std::span<const std::uint8_t> one[] = {datagram};
  auto out = co_await send_batch(one);
  if (out.sent == 0) co_return std::unexpected(std::move(*out.last_error));
  co_return datagram.size();
}

// ---- receiving ----

asio::awaitable<bool> BondingLayer::on_data(BondingHeader header, std::vector<std::uint8_t> payload) {
  std::vector<ReceivedData> one;
  one.push_back({header, std::move(payload)});
  co_return co_await on_data_batch(std::move(one));
}

asio::awaitable<bool> BondingLayer::on_data_batch(std::vector<ReceivedData> entries) {
  std::size_t next = 0;
  while (next < entries.size()) {
    const auto seen = space_bell_.version();
    const std::size_t before = next;
    {
      std::lock_guard lk(incoming_m_);
      if (stopped()) co_return false;
      while (next < entries.size() && incoming_.size() < QUEUE_ENTRIES &&
             incoming_bytes_ + entries[next].payload.size() <= QUEUE_BYTES) {
        auto& e = entries[next++];
        incoming_bytes_ += e.payload.size();
        incoming_.push_back({e.header.sequence, std::move(e.payload)});
      }
    }
    if (next > before) {
      data_bell_.send(true);
      data_cv_.notify_one();
    }
    if (next < entries.size()) co_await space_bell_.async_wait_changed(seen, asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

asio::awaitable<void> BondingLayer::on_pong(std::uint16_t channel_id, relay_common::Pong pong) {
  std::optional<std::uint64_t> timeout;
  {
    auto table = co_await table_->write();
    timeout = monitor_.handle_pong(*table, channel_id, pong.echo_timestamp_us, std::chrono::steady_clock::now());
  }
  if (timeout) {
    std::lock_guard lk(recv_m_);
    reorder_.set_timeout_ms(*timeout);
  }
}

bool BondingLayer::move_incoming(std::deque<Entry>& into) {
  if (incoming_.empty()) return false;
  into.swap(incoming_);
  incoming_bytes_ = 0;
  return true;
}

std::optional<Result<std::size_t>> BondingLayer::take(std::span<std::uint8_t> buffer, bool& pending, bool& closed) {
  std::lock_guard lk(recv_m_);
  auto hand_out = [&](Payload& p) -> Result<std::size_t> {
    if (p.size() > buffer.size()) return std::unexpected(bonding_error(BondingErrc::buffer_too_small));
    if (!p.empty()) std::memcpy(buffer.data(), p.data(), p.size());
    return p.size();
  };
  if (!ready_.empty()) {
    Payload p = std::move(ready_.front());
    ready_.pop_front();
    return hand_out(p);
  }
  bool took = false;
  {
    std::lock_guard in(incoming_m_);
    closed = stopped();
    took = move_incoming(taking_);
  }
  if (took) space_bell_.send(true);
  const auto now = std::chrono::steady_clock::now();
  released_.clear();
  for (auto& e : taking_) reorder_.insert(e.sequence, std::move(e.payload), now, released_);
  taking_.clear();
  if (reorder_.has_pending()) reorder_.flush_expired(now, released_);
  pending = reorder_.has_pending();
  if (released_.empty()) return std::nullopt;
  for (std::size_t i = 1; i < released_.size(); ++i) ready_.push_back(std::move(released_[i]));
  Payload first = std::move(released_.front());
  released_.clear();
  return hand_out(first);
}

asio::awaitable<Result<std::size_t>> BondingLayer::recv(std::span<std::uint8_t> buffer) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    // Abandoned while waiting: nothing has been taken, and nothing will be.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return 0;
    const auto seen = data_bell_.version();
    bool pending = false;
    bool closed = false;
    if (auto r = take(buffer, pending, closed)) co_return std::move(*r);
    if (closed && !pending) co_return std::unexpected(bonding_error(BondingErrc::channel_closed));
    if (pending) {
      asio::steady_timer timer(co_await asio::this_coro::executor, kPendingPoll);
      co_await (data_bell_.async_wait_changed(seen, asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    } else {
      co_await data_bell_.async_wait_changed(seen, asio::as_tuple(asio::use_awaitable));
    }
  }
}

bool BondingLayer::receive_now(const std::function<void(std::span<const std::uint8_t>)>& take,
                               std::chrono::milliseconds limit) {
  bool closed = false;
  bool took = false;
  {
    std::unique_lock in(incoming_m_);
    // With datagrams held for a gap the buffer is looked at again soon: their wait may run out.
    const auto wait = thread_holding_ ? std::min<std::chrono::milliseconds>(limit, kPendingPoll) : limit;
    data_cv_.wait_for(in, wait, [&] { return !incoming_.empty() || wake_ || stopped(); });
    wake_ = false;
    closed = stopped();
    took = move_incoming(thread_taking_);
  }
  if (took) space_bell_.send(true);
  {
    std::lock_guard lk(recv_m_);
    // What a recv() before the threads took over had released already comes first.
    for (auto& p : ready_) thread_released_.push_back(std::move(p));
    ready_.clear();
    const auto now = std::chrono::steady_clock::now();
    for (auto& e : thread_taking_) reorder_.insert(e.sequence, std::move(e.payload), now, thread_released_);
    if (reorder_.has_pending()) reorder_.flush_expired(now, thread_released_);
    thread_holding_ = reorder_.has_pending();
  }
  thread_taking_.clear();
  const bool delivered = !thread_released_.empty();
  for (const auto& p : thread_released_) take(p);
  thread_released_.clear();
  return !closed || thread_holding_ || delivered;
}

void BondingLayer::wake_receiver() {
  {
    std::lock_guard lk(incoming_m_);
    wake_ = true;
  }
  data_cv_.notify_all();
}

// ---- link monitor ----

asio::awaitable<void> BondingLayer::monitor_tick() {
  std::vector<OutgoingPing> out;
  std::vector<std::pair<std::shared_ptr<ChannelSocket>, int>> buffers;
  {
    auto table = co_await table_->write();
    auto jobs = monitor_.tick(*table, std::chrono::steady_clock::now(), wall_clock_us(std::chrono::system_clock::now()));
    // Each link's queue in the system follows its freshly sampled rate.
    for (const auto& [id, c] : table->channels) {
      if (c.socket) buffers.emplace_back(c.socket, send_buffer_for(c.throughput_bps));
    }
    out.reserve(jobs.size());
    for (auto& job : jobs) {
      const Channel* c = table->find(job.channel_id);
      if (!c || !c->socket) continue;
      OutgoingPing ping;
      ping.socket = c->socket;
      if (job.announce_first) ping.announce = c->announce;
      ping.packet = std::move(job.packet);
      out.push_back(std::move(ping));
    }
  }
  if (io_ && !stopped()) {
    for (const auto& [socket, bytes] : buffers) socket->set_send_buffer(bytes);
    io_->send_pings(out);
  }
}

asio::awaitable<void> BondingLayer::monitor_loop(std::shared_ptr<BondingLayer> self) {
  BondingLayer& me = *self;
  for (;;) {
    co_await me.monitor_tick();
    const bool go_on = co_await me.io_->sleep(me.options_.monitor_interval);
    if (!go_on) break;
  }
}

}  // namespace corvane::tunnel::bonding
