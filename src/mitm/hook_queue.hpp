#pragma once
// The queue of response hooks whose cost the bytes read do not bound (a compressed page
// decoded, a large one rewritten), private to src/mitm. A few threads serve it, taking the
// clients in turn rather than the jobs in order of arrival, and it holds a bounded number of
// jobs waiting, of which no client holds more than its share: a burst of heavy pages from one
// site delays another site's page by one job at most, and is never queued without end.
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace corvane::mitm {

class HookQueue {
 public:
  static constexpr std::size_t THREADS = 2;
  static constexpr std::size_t MAX_WAITING = 64;
  static constexpr std::size_t MAX_WAITING_PER_CLIENT = 16;

  explicit HookQueue(std::size_t threads = THREADS, std::size_t max_waiting = MAX_WAITING,
                     std::size_t max_waiting_per_client = MAX_WAITING_PER_CLIENT);
  HookQueue(const HookQueue&) = delete;
  HookQueue& operator=(const HookQueue&) = delete;

  // Runs `job` on one of the queue's threads, in its client's turn. False, with `job` dropped
  // unrun, when the queue or the client's share of it is full.
  bool submit(const std::string& client, std::function<void()> job);
  // Once every job submitted has run.
  void join();

 private:
  void run_next();

  boost::asio::thread_pool threads_;
  const std::size_t max_waiting_;
  const std::size_t max_per_client_;
  std::mutex mutex_;
  std::map<std::string, std::deque<std::function<void()>>> waiting_;  // clients with a job waiting
  std::size_t count_ = 0;
  std::string last_served_;
};

}  // namespace corvane::mitm
