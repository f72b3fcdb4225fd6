// The thread that builds and drops the ad blocker's rule sets, one job at a time.
//
// glibc gives each thread an arena, and a thread that ends leaves its arena to the next thread
// that starts: an engine built on a blocking-pool thread, or on a thread made for it, left its
// freed space in an arena that another thread then took for good, whose long-lived blocks, placed
// between the holes, kept the first page of each hole resident (a few MiB per round, for as many
// rounds as new threads appeared). glibc's per-thread cache also keeps up to seven freed blocks
// of each small size in the thread that freed them, counted as in use; a freed engine's blocks
// cached in many pool threads kept its pages from merging. One thread that lives as long as the
// process keeps one arena for the engines and one cache, which its next build takes back.
//
// Every load, unload and reload of the service's engine (start, stop, level change, update,
// whitelist change, the daily refresh) runs here. Jobs run in the order they were given.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <future>
#include <type_traits>

namespace corvane::adblock {

class EngineThread {
 public:
  // The process's one engine thread (started on first use, never ended: the process's last job
  // may be a drop).
  static EngineThread& get();

  // Runs `f` there and returns its result (or throws its exception) once it has run. Blocking:
  // call it from a blocking-pool thread, never from the engine thread itself.
  template <class F>
  std::invoke_result_t<F> run(F f) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto result = task.get_future();
    // Wrapped: where use_future.hpp is included, Asio takes a bare packaged_task for a
    // completion token of its own and asks it for the future a second time.
    boost::asio::post(pool_, [task = std::move(task)]() mutable { task(); });
    return result.get();
  }

  // Queues `job` behind what is queued and returns at once (for work nobody waits for, such as
  // writing the engine's cache after a load). An exception it throws is logged and dropped.
  void post(std::function<void()> job);

 private:
  EngineThread() = default;
  boost::asio::thread_pool pool_{1};
};

template <class F>
std::invoke_result_t<F> on_engine_thread(F f) {
  return EngineThread::get().run(std::move(f));
}

}  // namespace corvane::adblock
