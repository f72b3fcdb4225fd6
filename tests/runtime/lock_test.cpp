/*
 * Exercises the async mutex and reader-writer lock on a real multi-threaded runtime, each test
 * body being a coroutine that run_bounded spawns and waits for with a time limit, so a deadlock
 * fails the test instead of hanging it. The tests check that a queued writer shuts out later
 * readers, that readers share, that mutex waiters get in by arrival order, and that many tasks
 * taking two locks in a fixed order keep exclusion and all finish. Spawned tasks are joined
 * through run_blocking so no worker thread blocks on a future.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "runtime/async_lock.hpp"
#include "runtime/runtime.hpp"

namespace rt = corvane::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Runs `body` on a fresh multi-threaded runtime and fails the test if it takes over `limit`.
template <class F>
void run_bounded(std::size_t threads, std::chrono::seconds limit, F body) {
  rt::Runtime runtime(rt::Runtime::Options{threads});
  // The body gets the runtime and its awaitable runs on the runtime's executor; use_future lets
  // this plain thread wait with a bound.
  auto done = asio::co_spawn(runtime.executor(), body(runtime), asio::use_future);
  ASSERT_EQ(done.wait_for(limit), std::future_status::ready) << "did not finish in time (deadlock or lost wake-up)";
  // Rethrows anything the body threw, so failures inside the coroutine reach the test.
  done.get();
}

// A zero-length timer suspends and resumes through the executor, giving other queued tasks a turn.
asio::awaitable<void> yield_once() {
  asio::steady_timer t(co_await asio::this_coro::executor, 0ms);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(AsyncRwLock, WaitingWriterBlocksLaterReaders) {
  run_bounded(2, 20s, [](rt::Runtime&) -> asio::awaitable<void> {
    rt::AsyncRwLock<std::vector<std::string>> lock;
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await lock.read();

    std::atomic<bool> writer_done{false}, late_reader_done{false};
    // Spawned while `first` still holds a read, so this writer can only queue.
    auto writer = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto w = co_await lock.write();
      w->push_back("writer");
      writer_done = true;
    }, asio::use_future);
    // Let the writer queue up.
    for (int i = 0; i < 50 && !writer_done; ++i) co_await yield_once();
    EXPECT_FALSE(writer_done.load());
    // A reader arriving after a queued writer neither gets in by try nor by waiting.
    EXPECT_FALSE(lock.try_read().has_value());
    auto late = asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto r = co_await lock.read();
      EXPECT_TRUE(writer_done.load()) << "late reader overtook the waiting writer";
      EXPECT_EQ(r->size(), 1u);
      late_reader_done = true;
    }, asio::use_future);
    for (int i = 0; i < 20; ++i) co_await yield_once();
    EXPECT_FALSE(late_reader_done.load());
    { auto release = std::move(first); }
    // Calling get() directly would block a worker thread; run_blocking waits off the loop so the
    // writer and late reader can still run.
    auto join = [&] { writer.get(); late.get(); };
    co_await rt::run_blocking(std::move(join));
    EXPECT_TRUE(late_reader_done.load());
  });
}

TEST(AsyncRwLock, ReadersShareTheLock) {
  run_bounded(2, 20s, [](rt::Runtime&) -> asio::awaitable<void> {
    rt::AsyncRwLock<int> lock(7);
    auto a = co_await lock.read();
    auto b = co_await lock.read();  // would hang if readers excluded each other
    EXPECT_EQ(*a + *b, 14);
    // Two read guards are live, so a write cannot be had without waiting.
    EXPECT_FALSE(lock.try_write().has_value());
  });
}

TEST(AsyncMutex, WaitersAcquireInArrivalOrder) {
  run_bounded(4, 20s, [](rt::Runtime&) -> asio::awaitable<void> {
    rt::AsyncMutex<std::vector<int>> m;
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await m.lock();
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.push_back(asio::co_spawn(ex, [&m, i]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        g->push_back(i);
      }, asio::use_future));
      // Make sure task i is queued before task i+1 starts.
      while (true) {
        co_await yield_once();
        // The main coroutine still holds `held`, so any value from try_lock means exclusion
        // failed.
        if (m.try_lock()) { ADD_FAILURE() << "mutex free while held"; break; }
        break;
      }
      // Extra turns let task i reach lock() and queue before task i+1 is spawned, which the
      // expected order 0..7 relies on.
      for (int k = 0; k < 5; ++k) co_await yield_once();
    }
    // Cleared before release so the final vector holds only the tasks' pushes.
    held->clear();
    { auto release = std::move(held); }
    for (auto& t : tasks) {
      auto join = [&t] { t.get(); };
      co_await rt::run_blocking(std::move(join));
    }
    auto g = co_await m.lock();
    EXPECT_EQ(*g, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  });
}

// Many tasks on many threads: writers are exclusive, readers never see a writer, nobody is
// lost, and two locks always taken in the same order never deadlock.
TEST(AsyncRwLock, StressExclusionNoLostWakeupsLockOrder) {
  run_bounded(8, 60s, [](rt::Runtime&) -> asio::awaitable<void> {
    struct Shared {
      long value = 0;
    };
    rt::AsyncRwLock<Shared> outer;   // taken first, like the app state
    rt::AsyncRwLock<Shared> inner;   // taken second, like the tunnel manager
    std::atomic<int> active_writers{0}, active_readers{0};
    std::atomic<int> violations{0};
    std::atomic<long> reads{0};
    constexpr int kTasks = 64, kRounds = 300;
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(asio::co_spawn(ex, [&, t]() -> asio::awaitable<void> {
        for (int r = 0; r < kRounds; ++r) {
          // Each task writes when (t + r) % 4 == 0: 300 rounds give exactly 75 writes per task,
          // 4800 in all.
          if ((t + r) % 4 == 0) {
            auto w = co_await outer.write();
            // A writer entering while another writer or any reader is counted means the write lock
            // did not exclude.
            if (active_writers.fetch_add(1) != 0 || active_readers.load() != 0) ++violations;
            // Both branches take outer before inner, so no two tasks wait on each other's locks in
            // a cycle.
            auto i = co_await inner.write();
            // Reading, possibly suspending, then writing v + 1 would lose updates if another
            // writer got in between.
            long v = w->value;
            if (r % 16 == 0) co_await yield_once();  // hold both across a suspension
            w->value = v + 1;
            i->value += 1;
            active_writers.fetch_sub(1);
          } else {
            auto rd = co_await outer.read();
            active_readers.fetch_add(1);
            if (active_writers.load() != 0) ++violations;
            auto i = co_await inner.read();
            reads += rd->value >= 0 ? 1 : 0;
            active_readers.fetch_sub(1);
          }
        }
      }, asio::use_future));
    }
    for (auto& f : tasks) {
      auto join = [&f] { f.get(); };
      co_await rt::run_blocking(std::move(join));
    }
    long expected_writes = 0;
    for (int t = 0; t < kTasks; ++t)
      for (int r = 0; r < kRounds; ++r) expected_writes += ((t + r) % 4 == 0);
    auto w = co_await outer.read();
    auto i = co_await inner.read();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(w->value, expected_writes);
    EXPECT_EQ(i->value, expected_writes);
    // Every non-writing round counts one read: 19200 rounds minus 4800 writes leaves 14400.
    EXPECT_EQ(reads.load(), long(kTasks) * kRounds - expected_writes);
  });
}
