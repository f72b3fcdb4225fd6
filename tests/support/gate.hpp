#pragma once
// A one-way signal between threads: a test opens it where the code under test has reached a
// point (a hook entered, a task ended), another thread waits on it with a deadline. Waiting on
// the event itself replaces a sleep that guesses how long the event takes.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvane::testing {

class Gate {
 public:
  void open() {
    {
      std::lock_guard lk(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool is_open() const {
    std::lock_guard lk(m_);
    return open_;
  }
  // Whether it was opened before the deadline.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, timeout, [this] { return open_; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace corvane::testing
