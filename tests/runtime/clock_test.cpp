// The clock's timers: the machine's (asio's steady_timer) and the fake one tests move by hand,
// whose timers fire only when the time is moved past their deadline, earliest first.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "support/fake_clock.hpp"

namespace {

namespace rt = corvane::runtime;
namespace asio = boost::asio;
using boost::system::error_code;
using corvane::testing::FakeClock;
using namespace std::chrono_literals;

using Seen = std::vector<std::pair<int, error_code>>;

asio::awaitable<void> wait_and_note(rt::Timer& timer, int label, Seen& seen) {
  const error_code ec = co_await timer.wait();
  seen.emplace_back(label, ec);
}

std::vector<int> labels(const Seen& seen) {
  std::vector<int> out;
  for (const auto& s : seen) out.push_back(s.first);
  return out;
}

TEST(FakeClockTimers, FireOnlyOnceTheTimeIsMovedPastTheirDeadlineEarliestFirst) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> steps;  // the moves, one after the other
    std::vector<std::vector<int>> fired;           // the timers fired after each, in order
  };
  // Timer i waits for the deadline below; they are armed in this (unsorted) order.
  const std::vector<std::chrono::milliseconds> deadlines = {30ms, 10ms, 20ms, 10ms};
  const std::vector<Case> cases = {
      {"all at once: by deadline, equal ones as armed", {1s}, {{1, 3, 2, 0}}},
      {"short of every deadline", {9ms}, {{}}},
      {"step by step", {10ms, 9ms, 1ms, 10ms}, {{1, 3}, {}, {2}, {0}}},
      {"exactly at a deadline", {20ms, 10ms}, {{1, 3, 2}, {0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    asio::io_context io;
    Seen seen;
    std::vector<std::unique_ptr<rt::Timer>> timers;
    for (std::size_t i = 0; i < deadlines.size(); ++i) {
      timers.push_back(clock.make_timer(io.get_executor()));
      timers.back()->expires_after(deadlines[i]);
      asio::co_spawn(io, wait_and_note(*timers.back(), static_cast<int>(i), seen), asio::detached);
    }
    io.poll();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(clock.pending(), deadlines.size());
    std::vector<int> all;
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
      clock.advance(c.steps[s]);
      io.poll();
      EXPECT_TRUE(clock.settle(0ms));
      const std::vector<int> now = labels(seen);
      const std::vector<int> fresh(now.begin() + static_cast<std::ptrdiff_t>(all.size()), now.end());
      EXPECT_EQ(fresh, c.fired[s]) << "after step " << s;
      all = now;
    }
    for (const auto& s : seen) EXPECT_FALSE(s.second) << s.first;
    for (auto& t : timers) t->cancel();
    io.poll();
  }
}

TEST(FakeClockTimers, ACancelledWaitEndsAbortedAndNeverFires) {
  FakeClock clock;
  asio::io_context io;
  Seen seen;
  auto by_cancel = clock.make_timer(io.get_executor());
  auto by_new_deadline = clock.make_timer(io.get_executor());
  auto by_slot = clock.make_timer(io.get_executor());
  auto kept = clock.make_timer(io.get_executor());
  for (auto* t : {by_cancel.get(), by_new_deadline.get(), by_slot.get(), kept.get()}) t->expires_after(10ms);
  asio::co_spawn(io, wait_and_note(*by_cancel, 0, seen), asio::detached);
  asio::co_spawn(io, wait_and_note(*by_new_deadline, 1, seen), asio::detached);
  asio::cancellation_signal signal;
  asio::co_spawn(io, wait_and_note(*by_slot, 2, seen), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::co_spawn(io, wait_and_note(*kept, 3, seen), asio::detached);
  io.poll();
  ASSERT_EQ(clock.pending(), 4u);

  EXPECT_EQ(by_cancel->cancel(), 1u);
  by_new_deadline->expires_after(1h);  // ends the wait in progress, as asio's timers do
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  const Seen aborted = {{0, asio::error::operation_aborted}, {1, asio::error::operation_aborted},
                        {2, asio::error::operation_aborted}};
  EXPECT_EQ(seen, aborted);
  EXPECT_EQ(clock.pending(), 1u);
  EXPECT_EQ(by_cancel->cancel(), 0u);  // nothing left to cancel

  clock.advance(2h);
  io.poll();
  Seen all = aborted;
  all.emplace_back(3, error_code{});
  EXPECT_EQ(seen, all);
  // A cancel after the wait fired finds nothing.
  EXPECT_EQ(kept->cancel(), 0u);
}

TEST(FakeClockTimers, ATimerMadeAfterAnAdvanceCountsFromTheMovedTime) {
  FakeClock clock;
  asio::io_context io;
  Seen seen;
  clock.advance(1h);
  auto later = clock.make_timer(io.get_executor());
  later->expires_after(10ms);
  auto past = clock.make_timer(io.get_executor());
  past->expires_at(clock.steady_now() - 1ms);  // already due: completes without a move
  asio::co_spawn(io, wait_and_note(*later, 0, seen), asio::detached);
  asio::co_spawn(io, wait_and_note(*past, 1, seen), asio::detached);
  io.poll();
  EXPECT_EQ(labels(seen), std::vector<int>{1});
  clock.advance(9ms);
  io.poll();
  EXPECT_EQ(labels(seen), std::vector<int>{1});
  clock.advance(1ms);
  io.poll();
  EXPECT_EQ(labels(seen), (std::vector<int>{1, 0}));
  EXPECT_EQ(clock.system_now().time_since_epoch(), 1'750'000'000s + 1h + 10ms);
}

// A pending wait holds its io_context as an asio timer does: run() on another thread returns only
// after the test moved the time and the waiter went on; settle() returns once it has.
TEST(FakeClockTimers, APendingWaitKeepsTheLoopRunningUntilItFires) {
  FakeClock clock;
  asio::io_context io;
  Seen seen;
  auto timer = clock.make_timer(io.get_executor());
  timer->expires_after(5s);
  asio::co_spawn(io, wait_and_note(*timer, 7, seen), asio::detached);
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(clock.wait_pending(1));
  clock.advance(5s);
  ASSERT_TRUE(clock.settle());
  EXPECT_EQ(seen, (Seen{{7, error_code{}}}));  // written by the waiter before settle() returned
  runner.join();
}

asio::awaitable<void> wait_an_hour(const FakeClock& clock, std::shared_ptr<int> held) {
  const auto timer = clock.make_timer(co_await asio::this_coro::executor);
  timer->expires_after(1h);
  const error_code ec = co_await timer->wait();
  ADD_FAILURE() << "the wait completed: " << ec.message() << " " << *held;
}

// As with asio's timers, a loop that goes destroys the waits on it, and with them the waiting
// coroutines: nothing is left holding what they held.
TEST(FakeClockTimers, AWaitOnALoopThatGoesIsDroppedWithIt) {
  FakeClock clock;
  auto held = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = held;
  {
    asio::io_context io;
    asio::co_spawn(io, wait_an_hour(clock, std::move(held)), asio::detached);
    io.poll();
    ASSERT_EQ(clock.pending(), 1u);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(2h);
  EXPECT_TRUE(clock.settle(0ms));
}

TEST(SystemClockTimers, WaitUntilTheDeadlineOrEndAborted) {
  const auto clock = rt::system_clock();
  asio::io_context io;
  Seen seen;
  auto due = clock->make_timer(io.get_executor());
  auto cancelled = clock->make_timer(io.get_executor());
  const auto start = clock->steady_now();
  due->expires_after(5ms);
  cancelled->expires_after(1h);
  asio::co_spawn(io, wait_and_note(*due, 0, seen), asio::detached);
  asio::co_spawn(io, wait_and_note(*cancelled, 1, seen), asio::detached);
  io.poll();
  EXPECT_EQ(cancelled->cancel(), 1u);
  io.run();
  EXPECT_EQ(seen, (Seen{{1, asio::error::operation_aborted}, {0, error_code{}}}));
  EXPECT_GE(clock->steady_now() - start, 5ms);
}

}  // namespace
