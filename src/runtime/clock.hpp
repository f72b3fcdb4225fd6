#pragma once
// The time that decides behaviour (a certificate's renewal, a token's expiry, a crash counted
// against a window) is read through a Clock handed in by the owner, so a test sets it instead of
// waiting for it. Timers that only pace work keep the runtime's own clocks.
#include <chrono>
#include <memory>

namespace corvane::runtime {

class Clock {
 public:
  virtual ~Clock() = default;
  // For durations and deadlines: never jumps.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // For dates shown, stored or compared with a peer's (certificate validity, token expiry).
  virtual std::chrono::system_clock::time_point system_now() const = 0;
};

// The machine's steady and system clocks.
std::shared_ptr<const Clock> system_clock();

}  // namespace corvane::runtime
