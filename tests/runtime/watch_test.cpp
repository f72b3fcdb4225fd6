#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "support/eventually.hpp"

namespace rt = corvane::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Sends 1, 2, 3, ... into a watched value every 50 µs from a thread of its own, until it goes
// out of scope (also when a failed assertion leaves the test early).
class KeepSending {
 public:
  explicit KeepSending(rt::Watch<int> value)
      : thread_([this, value]() mutable {
          for (int i = 1; !stop_; ++i) {
            value.send(i);
            // Paces the sends so that they spread over the waits' deadlines; no outcome hangs on it.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  KeepSending(const KeepSending&) = delete;
  KeepSending& operator=(const KeepSending&) = delete;
  ~KeepSending() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(Watch, WaitersWakeOnSendAndSeeTheValue) {
  rt::Runtime runtime(rt::Runtime::Options{4});
  rt::Watch<bool> shutdown(false);
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.push_back(asio::co_spawn(runtime.executor(), [shutdown]() mutable -> asio::awaitable<bool> {
      co_return co_await shutdown.wait_until([](bool v) { return v; });
    }, asio::use_future));
  }
  // Every waiter parks for the value; none wakes before it is sent.
  ASSERT_TRUE(corvane::testing::eventually([&] { return shutdown.waiting() == waiters.size(); }));
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(0ms), std::future_status::timeout);
  shutdown.send(true);
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  // A late waiter whose condition already holds returns at once.
  auto late = asio::co_spawn(runtime.executor(), shutdown.wait_until([](bool v) { return v; }), asio::use_future);
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
}

// Asio's awaitable operators need the awaiting coroutine on a strand when the runtime has
// several threads (runtime::on_strand says why); these tests race on one strand per coroutine.
TEST(Watch, WaitIsCancelledWhenRacedAgainstATimer) {
  rt::Runtime runtime(rt::Runtime::Options{2});
  rt::Watch<bool> shutdown(false);
  auto raced = asio::co_spawn(asio::make_strand(runtime.executor()), [shutdown]() mutable -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
    auto result = co_await (shutdown.wait_until([](bool v) { return v; }) ||
                            timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(result.index());
  }, asio::use_future);
  ASSERT_EQ(raced.wait_for(10s), std::future_status::ready) << "cancelled wait never completed";
  EXPECT_EQ(raced.get(), 1);  // the timer won
  // The cancelled waiter is gone: sending afterwards is harmless.
  shutdown.send(true);
  EXPECT_TRUE(shutdown.get());
}

// Sends and cancellations racing on several threads: every wait ends exactly once, nothing
// hangs or crashes.
TEST(Watch, SendRacingCancellationCompletesEveryWaitOnce) {
  rt::Runtime runtime(rt::Runtime::Options{4});
  rt::Watch<int> value(0);
  KeepSending sender(value);
  std::vector<std::future<int>> races;
  for (int i = 0; i < 300; ++i) {
    races.push_back(asio::co_spawn(asio::make_strand(runtime.executor()), [value]() mutable -> asio::awaitable<int> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(40));
      auto r = co_await (value.async_wait_changed(value.version(), asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
      co_return static_cast<int>(r.index());
    }, asio::use_future));
  }
  int completed = 0;
  for (auto& r : races) {
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    const int winner = r.get();
    EXPECT_TRUE(winner == 0 || winner == 1);
    ++completed;
  }
  EXPECT_EQ(completed, 300);
}

// The wait against a deadline, awaited straight from the multi-threaded runtime's executor (no
// strand of the caller's): what holds, what arrives in time and what never comes. The value is
// sent on events, not after a pause: once the wait is parked, or once it has given up.
TEST(Watch, WaitUntilForSaysWhetherTheValueCameInTime) {
  rt::Runtime runtime(rt::Runtime::Options{4});
  enum class Send { never, while_parked, after_giving_up };
  struct Case {
    const char* name;
    int initial;
    Send send;  // sends 1
    std::chrono::milliseconds timeout;
    bool expected;
  };
  const Case cases[] = {
      {"already holds", 1, Send::never, 10s, true},
      {"arrives in time", 0, Send::while_parked, 10s, true},
      {"never arrives", 0, Send::never, 50ms, false},
      {"arrives too late", 0, Send::after_giving_up, 50ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Watch<int> value(c.initial);
    const auto start = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(runtime.executor(), value.wait_until_for([](int v) { return v == 1; }, c.timeout),
                               asio::use_future);
    if (c.send == Send::while_parked) {
      ASSERT_TRUE(corvane::testing::eventually([&] { return value.waiting() == 1; })) << "the wait never parked";
      value.send(1);
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.send == Send::after_giving_up) {
      EXPECT_EQ(value.waiting(), 0u) << "the wait that gave up is still parked";
      value.send(1);  // finds no waiter to wake
    }
    EXPECT_EQ(done.get(), c.expected);
    if (!c.expected) { EXPECT_GE(took, c.timeout) << "gave up before its deadline"; }
    if (c.expected && c.initial == 1) { EXPECT_LT(took, 5s); }
  }
}

// Many short deadlines against a value that keeps changing on another thread: each wait ends
// once, and a wait that says its value came holds a value that really did.
TEST(Watch, WaitUntilForRacingSendsOnSeveralThreads) {
  rt::Runtime runtime(rt::Runtime::Options{4});
  rt::Watch<int> value(0);
  KeepSending sender(value);
  std::vector<std::pair<int, std::future<bool>>> waits;
  for (int i = 0; i < 300; ++i) {
    const int target = i * 3;
    waits.emplace_back(target, asio::co_spawn(runtime.executor(),
                                              value.wait_until_for([target](int v) { return v >= target; },
                                                                   std::chrono::microseconds(40 + i % 7 * 30)),
                                              asio::use_future));
  }
  for (auto& [target, w] : waits) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready) << "a wait never ended";
    if (w.get()) { EXPECT_GE(value.get(), target); }
  }
}
