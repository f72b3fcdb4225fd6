/*
 * Implements the in-memory queue and the TUN device handed to the packet loop. A pop waits on a
 * timer set to never expire, and a push cancels that timer to wake the reader; the device's read
 * takes packets from FakeTun's queue, its write appends to FakeTun's record before any failure is
 * applied, and a held read parks on a second such timer that release_reads() cancels.
 */
#include "support/fake_tun.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace corvane::testing {

namespace asio = boost::asio;

std::error_code Failure::take() {
  if (calls == 0) return {};
  // A negative count is never decremented, so -1 fails every call; calls = 2 fails two calls and
  // then returns no error.
  if (calls > 0) --calls;
  return error;
}

void PacketQueue::push(Bytes b) {
  q_.push_back(std::move(b));
  // waiter_ holds a single timer, so only one pop may wait at a time.
  if (waiter_) waiter_->cancel();
}

asio::awaitable<std::expected<Bytes, std::error_code>> PacketQueue::pop() {
  while (q_.empty()) {
    asio::steady_timer t(ex_, asio::steady_timer::time_point::max());
    waiter_ = &t;
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    waiter_ = nullptr;
    // Cancelled by a push, the queue has an item; cancelled by the reader's side, it may not.
    if (q_.empty() && ec) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
  Bytes b = std::move(q_.front());
  q_.pop_front();
  co_return b;
}

class FakeTun::Device final : public tun::TunReadWrite {
 public:
  explicit Device(std::shared_ptr<FakeTun> tun) : tun_(std::move(tun)) {}
  // Reaches the FakeTun through the shared pointer, which the device keeps alive.
  ~Device() override { tun_->closed_ = true; }

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    auto& t = *tun_;
    t.read_times_.push_back(std::chrono::steady_clock::now());
    if (auto e = t.read_failure_.take()) co_return std::unexpected(tun::packet_io_error(e));
    if (t.held_) {
      // With cancellation disabled, the loop cancelling the read does not end the hold; only
      // release_reads() does, and the read then fails with operation_canceled instead of reading.
      co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
      asio::steady_timer hold(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      t.hold_ = &hold;
      co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
      t.hold_ = nullptr;
      co_return std::unexpected(tun::packet_io_error(std::make_error_code(std::errc::operation_canceled)));
    }
    auto p = co_await t.inbound_.pop();
    if (!p) co_return std::unexpected(tun::packet_io_error(p.error()));
    const std::size_t n = std::min(p->size(), buffer.size());
    std::memcpy(buffer.data(), p->data(), n);
    co_return n;
  }

  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet) override {
    auto& t = *tun_;
    t.written_.emplace_back(packet.begin(), packet.end());
    if (auto e = t.write_failure_.take()) {
      ++t.failed_writes_;
      co_return std::unexpected(tun::packet_io_error(e));
    }
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<FakeTun> tun_;
};

void FakeTun::release_reads() {
  held_ = false;
  if (hold_) hold_->cancel();
}

std::unique_ptr<tun::TunReadWrite> FakeTun::device() { return std::make_unique<Device>(shared_from_this()); }

}  // namespace corvane::testing
