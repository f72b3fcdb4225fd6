#pragma once
// Awaitable locks for state shared between tasks.
//
// Both locks are fair: waiters are served in arrival order. The read-write lock prefers
// writers: once a writer waits, readers that arrive later queue behind it, so a steady stream
// of readers cannot starve a writer. Waking never runs a waiter inside unlock(): it is posted to
// the waiter's own executor. A lock wait is not cancellable; don't race it against a timer.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::runtime {

namespace asio = boost::asio;

class RawAsyncRwLock {
 public:
  RawAsyncRwLock() = default;
  RawAsyncRwLock(const RawAsyncRwLock&) = delete;
  RawAsyncRwLock& operator=(const RawAsyncRwLock&) = delete;

  template <class Token = asio::use_awaitable_t<>>
  auto async_lock_shared(Token&& token = {}) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) { enqueue(false, wrap(std::move(handler))); }, token);
  }
  template <class Token = asio::use_awaitable_t<>>
  auto async_lock(Token&& token = {}) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) { enqueue(true, wrap(std::move(handler))); }, token);
  }

  bool try_lock_shared();
  bool try_lock();
  void unlock_shared();
  void unlock();

  // For tests and diagnostics only.
  std::size_t waiting() const;

 private:
  // A waiter's handler with the executor it resumes on.
  struct Handler {
    asio::any_io_executor executor;
    asio::any_completion_handler<void()> handler;
  };
  template <class H>
  static Handler wrap(H&& h) {
    asio::any_io_executor ex = asio::get_associated_executor(h);
    return Handler{std::move(ex), asio::any_completion_handler<void()>(std::forward<H>(h))};
  }
  struct Waiter {
    bool exclusive;
    Handler handler;
  };

  void enqueue(bool exclusive, Handler handler);
  // Moves every waiter that may run now out of the queue; called with m_ held.
  std::vector<Handler> take_runnable();
  static void complete_all(std::vector<Handler> ready);

  mutable std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

// A fair mutex: a read-write lock used only exclusively.
class RawAsyncMutex {
 public:
  template <class Token = asio::use_awaitable_t<>>
  auto async_lock(Token&& token = {}) {
    return lock_.async_lock(std::forward<Token>(token));
  }
  bool try_lock() { return lock_.try_lock(); }
  void unlock() { lock_.unlock(); }
  // For tests and diagnostics only: how many are queued for the lock.
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  RawAsyncRwLock lock_;
};

// A value behind a RawAsyncRwLock; read() and write() yield guards that release on destruction.
template <class T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_) lock_->raw_.unlock_shared();
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_) lock_->raw_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_;
  };

  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  asio::awaitable<ReadGuard> read() {
    co_await raw_.async_lock_shared(asio::use_awaitable);
    co_return ReadGuard(this);
  }
  asio::awaitable<WriteGuard> write() {
    co_await raw_.async_lock(asio::use_awaitable);
    co_return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!raw_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!raw_.try_lock()) return std::nullopt;
    return WriteGuard(this);
  }
  // For tests: a test waits for a call to queue here before it lets the holder go on.
  std::size_t waiting() const { return raw_.waiting(); }

 private:
  RawAsyncRwLock raw_;
  T value_;
};

// A value behind a fair awaitable mutex.
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->raw_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* l) : lock_(l) {}
    AsyncMutex* lock_;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  asio::awaitable<Guard> lock() {
    co_await raw_.async_lock(asio::use_awaitable);
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!raw_.try_lock()) return std::nullopt;
    return Guard(this);
  }
  // For tests: a test waits for a call to queue here before it lets the holder go on.
  std::size_t waiting() const { return raw_.waiting(); }

 private:
  RawAsyncMutex raw_;
  T value_;
};

}  // namespace corvane::runtime
