/*
 * Implements the read-write lock behind the awaitable lock types: m_ guards the reader count,
 * writer flag and FIFO of waiters. A request takes the lock at once or queues; each unlock hands
 * it to the runnable front of the queue through take_runnable and posts their handlers after m_ is
 * released.
 */
#include "runtime/async_lock.hpp"

namespace corvane::runtime {

void RawAsyncRwLock::enqueue(bool exclusive, Handler handler) {
  std::unique_lock lk(m_);
  // A reader takes the lock at once only with nobody queued, so it queues behind a waiting writer.
  const bool free_now = exclusive ? (!writer_ && readers_ == 0 && queue_.empty())
                                  : (!writer_ && queue_.empty());
  if (free_now) {
    if (exclusive) {
      writer_ = true;
    } else {
      ++readers_;
    }
    lk.unlock();
    // Uncontended: resume the caller at once (inline when already on its executor).
    asio::dispatch(handler.executor, std::move(handler.handler));
    return;
  }
  queue_.push_back(Waiter{exclusive, std::move(handler)});
}

bool RawAsyncRwLock::try_lock_shared() {
  std::lock_guard lk(m_);
  if (writer_ || !queue_.empty()) return false;
  ++readers_;
  return true;
}

bool RawAsyncRwLock::try_lock() {
  std::lock_guard lk(m_);
  if (writer_ || readers_ != 0 || !queue_.empty()) return false;
  writer_ = true;
  return true;
}

void RawAsyncRwLock::unlock_shared() {
  std::vector<Handler> ready;
  {
    std::lock_guard lk(m_);
    --readers_;
    ready = take_runnable();
  }
  complete_all(std::move(ready));
}

void RawAsyncRwLock::unlock() {
  std::vector<Handler> ready;
  {
    std::lock_guard lk(m_);
    writer_ = false;
    ready = take_runnable();
  }
  complete_all(std::move(ready));
}

std::size_t RawAsyncRwLock::waiting() const {
  std::lock_guard lk(m_);
  return queue_.size();
}

std::vector<RawAsyncRwLock::Handler> RawAsyncRwLock::take_runnable() {
  std::vector<Handler> ready;
  // Stops at a writer while readers hold the lock: after a writer's unlock, a queue R, R, W, R
  // starts both Rs and leaves W and the last R waiting.
  while (!writer_ && !queue_.empty()) {
    Waiter& w = queue_.front();
    if (w.exclusive) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    ready.push_back(std::move(w.handler));
    queue_.pop_front();
  }
  return ready;
}

void RawAsyncRwLock::complete_all(std::vector<Handler> ready) {
  for (auto& h : ready) {
    // post never runs the handler inside the unlocking call.
    asio::post(h.executor, [h = std::move(h.handler)]() mutable { std::move(h)(); });
  }
}

}  // namespace corvane::runtime
