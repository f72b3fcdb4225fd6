/*
 * Each submit queues its job under its client under one mutex and posts one turn to the pool. Each
 * turn runs the oldest job of the client that follows the last one served, in key order, wrapping
 * to the first.
 */
#include "mitm/hook_queue.hpp"

#include <boost/asio/post.hpp>

#include <utility>

namespace corvane::mitm {

HookQueue::HookQueue(std::size_t threads, std::size_t max_waiting, std::size_t max_waiting_per_client)
    : threads_(threads), max_waiting_(max_waiting), max_per_client_(max_waiting_per_client) {}

bool HookQueue::submit(const std::string& client, std::function<void()> job) {
  {
    std::lock_guard lk(mutex_);
    if (count_ >= max_waiting_) return false;
    auto& mine = waiting_[client];
    if (mine.size() >= max_per_client_) return false;
    mine.push_back(std::move(job));
    ++count_;
  }
  // One turn per job, taken by whichever client is next: not necessarily this one.
  boost::asio::post(threads_, [this] { run_next(); });
  return true;
}

void HookQueue::run_next() {
  std::function<void()> job;
  {
    std::lock_guard lk(mutex_);
    if (waiting_.empty()) return;
    // With clients "a", "b" and "c" waiting and "b" served last, "c" goes next; after "c" it wraps
    // to "a". The job then runs outside the lock.
    auto it = waiting_.upper_bound(last_served_);
    if (it == waiting_.end()) it = waiting_.begin();
    last_served_ = it->first;
    job = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) waiting_.erase(it);
    --count_;
  }
  job();
}

void HookQueue::join() { threads_.join(); }

}  // namespace corvane::mitm
