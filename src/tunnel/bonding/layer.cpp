#include "tunnel/bonding/layer.hpp"

#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>

namespace corvane::tunnel::bonding {

namespace asio = boost::asio;
using relay_common::BondingHeader;
using relay_common::HEADER_SIZE;
using namespace std::chrono_literals;
using Result = std::expected<std::size_t, boost::system::error_code>;

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bonding"; }
  std::string message(int ev) const override {
    switch (static_cast<BondingErrc>(ev)) {
      case BondingErrc::no_active_channels: return "No active bonding channels available";
      case BondingErrc::channel_closed: return "Channel closed";
      case BondingErrc::buffer_too_small: return "Buffer too small for payload";
      case BondingErrc::datagram_too_large: return "Datagram too large for a bonded link";
      case BondingErrc::stopped: return "Bonding layer stopped";
    }
    return "Bonding error";
  }
};

// Datagrams up to this size are framed in a buffer on the frame, larger ones in one allocation.
constexpr std::size_t kFixedFrame = 1516;
// With datagrams held for a gap, recv() looks again at least this often: the monitor may have
// shortened the wait meanwhile.
constexpr auto kPendingPoll = 2ms;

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

const boost::system::error_category& bonding_category() {
  static const Category category;
  return category;
}

boost::system::error_code make_error_code(BondingErrc e) { return {static_cast<int>(e), bonding_category()}; }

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
  // Receive tasks waiting for room see the stop; recv() sees the queue closed.
  space_bell_.send(true);
  data_bell_.send(true);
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

void BondingLayer::choose(const ChannelManager& table, std::size_t length, std::uint8_t mode,
                          std::vector<Target>& chosen, std::vector<Target>& spare) {
  {
    std::lock_guard lk(scheduler_m_);
    scheduler_.select_channels(table, length, mode, picked_);
    for (const Channel* c : picked_) {
      if (c->socket) chosen.push_back({c->socket, c->id, c->bytes_since_sample});
    }
  }
  if (mode == MODE_REDUNDANT) return;
  for (const auto& [id, c] : table.channels) {
    if (!channel_usable(c.state) || !c.socket) continue;
    if (!chosen.empty() && chosen.front().id == id) continue;
    spare.push_back({c.socket, id, c.bytes_since_sample});
  }
}

asio::awaitable<Result> BondingLayer::send(std::span<const std::uint8_t> datagram) {
  if (datagram.size() > MAX_DATAGRAM) co_return std::unexpected(make_error_code(BondingErrc::datagram_too_large));
  if (stopped()) co_return std::unexpected(make_error_code(BondingErrc::stopped));
  const std::uint8_t mode = mode_.load(std::memory_order_relaxed);
  const std::uint32_t sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
  std::vector<Target> chosen;
  std::vector<Target> spare;
  {
    // The lock is held only to choose: the sends below happen after it is released.
    std::optional<runtime::AsyncRwLock<ChannelManager>::ReadGuard> table = table_->try_read();
    if (!table) table.emplace(co_await table_->read());
    choose(**table, datagram.size(), mode, chosen, spare);
  }
  if (chosen.empty()) co_return std::unexpected(make_error_code(BondingErrc::no_active_channels));

  const std::size_t total = HEADER_SIZE + datagram.size();
  std::array<std::uint8_t, kFixedFrame> fixed;
  std::vector<std::uint8_t> large;
  std::span<std::uint8_t> frame;
  if (total <= fixed.size()) {
    frame = std::span<std::uint8_t>(fixed.data(), total);
  } else {
    large.resize(total);
    frame = large;
  }
  if (!datagram.empty()) std::memcpy(frame.data() + HEADER_SIZE, datagram.data(), datagram.size());
  BondingHeader header;
  header.sequence = sequence;
  header.payload_len = static_cast<std::uint16_t>(datagram.size());

  std::vector<std::uint16_t> chosen_ids;
  std::vector<std::uint16_t> spare_ids;
  chosen_ids.reserve(chosen.size());
  for (const auto& t : chosen) chosen_ids.push_back(t.id);
  for (const auto& t : spare) spare_ids.push_back(t.id);
  auto find = [&](std::uint16_t id) -> const Target& {
    for (const auto& t : chosen) {
      if (t.id == id) return t;
    }
    for (const auto& t : spare) {
      if (t.id == id) return t;
    }
    return chosen.front();
  };
  const std::function<int(std::uint16_t, std::uint8_t)> copy_on = [&](std::uint16_t id, std::uint8_t kind) {
    const Target& t = find(id);
    header.channel_id = id;
    header.kind = kind;
    header.write_to(frame);
    const int err = t.socket->try_send(frame);
    // Only bytes a socket took count towards the link's measured rate.
    if (err == 0) t.counter.add(total);
    return err;
  };
  const auto outcome = send_copies(chosen_ids, spare_ids, mode, copy_on);
  if (outcome.taken == 0) {
    co_return std::unexpected(boost::system::error_code(outcome.last_error, boost::system::system_category()));
  }
  co_return datagram.size();
}

// ---- receiving ----

asio::awaitable<bool> BondingLayer::on_data(BondingHeader header, std::vector<std::uint8_t> payload) {
  for (;;) {
    const auto seen = space_bell_.version();
    bool queued = false;
    {
      std::lock_guard lk(incoming_m_);
      if (stopped()) co_return false;
      if (incoming_.size() < QUEUE_ENTRIES && incoming_bytes_ + payload.size() <= QUEUE_BYTES) {
        incoming_bytes_ += payload.size();
        incoming_.push_back({header.sequence, std::move(payload)});
        queued = true;
      }
    }
    if (queued) {
      data_bell_.send(true);
      co_return true;
    }
    co_await space_bell_.async_wait_changed(seen, asio::as_tuple(asio::use_awaitable));
  }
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

std::optional<Result> BondingLayer::take(std::span<std::uint8_t> buffer, bool& pending, bool& closed) {
  std::lock_guard lk(recv_m_);
  auto hand_out = [&](Payload& p) -> Result {
    if (p.size() > buffer.size()) return std::unexpected(make_error_code(BondingErrc::buffer_too_small));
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
    if (!incoming_.empty()) {
      taking_.swap(incoming_);
      incoming_bytes_ = 0;
      took = true;
    }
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

asio::awaitable<Result> BondingLayer::recv(std::span<std::uint8_t> buffer) {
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
    if (closed && !pending) co_return std::unexpected(make_error_code(BondingErrc::channel_closed));
    if (pending) {
      asio::steady_timer timer(co_await asio::this_coro::executor, kPendingPoll);
      co_await (data_bell_.async_wait_changed(seen, asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    } else {
      co_await data_bell_.async_wait_changed(seen, asio::as_tuple(asio::use_awaitable));
    }
  }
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
