#pragma once
// Waits for a condition that nothing announces (a call queued on a lock, a file another process
// writes): polls it until it holds or the deadline passes. Where the code under test can signal
// (a promise, a recorded request, an emitted event), wait on that signal instead.
#include <chrono>
#include <thread>

namespace corvane::testing {

template <class Pred>
bool eventually(Pred&& holds, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane::testing
