/*
 * Supplies the machine's own time: steady and system readings come straight from std::chrono, and
 * each timer it makes wraps an asio steady_timer bound to the executor passed in. system_clock()
 * hands every caller one shared instance for the whole process.
 */
#include "runtime/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::runtime {
namespace {

namespace asio = boost::asio;

class SteadyTimer final : public Timer {
 public:
  explicit SteadyTimer(asio::any_io_executor ex) : timer_(std::move(ex)) {}
  void expires_at(std::chrono::steady_clock::time_point deadline) override { timer_.expires_at(deadline); }
  void expires_after(std::chrono::steady_clock::duration d) override { timer_.expires_after(d); }
  std::size_t cancel() override { return timer_.cancel(); }
  asio::awaitable<boost::system::error_code> wait() override {
    // as_tuple turns the completion error into a value, so a cancel returns operation_aborted
    // instead of throwing out of the coroutine.
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

 private:
  asio::steady_timer timer_;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> make_timer(asio::any_io_executor ex) const override {
    return std::make_unique<SteadyTimer>(std::move(ex));
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace corvane::runtime
