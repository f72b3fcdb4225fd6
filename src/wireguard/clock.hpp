// Time source of the protocol engine. The engine never reads the system clock itself, so tests
// can drive every timer by hand. (Not runtime::Clock: the engine makes no timers of its own, it
// is ticked by its caller, and it counts in nanoseconds from any origin.)
#pragma once

#include <chrono>
#include <memory>

namespace corvane::wireguard {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time (any fixed origin); drives every timer and key lifetime.
  virtual std::chrono::nanoseconds monotonic() const = 0;
  // Wall-clock time since the Unix epoch; only used for the TAI64N timestamp of handshake
  // initiations, which the peer requires to grow from one initiation to the next.
  virtual std::chrono::nanoseconds wall() const = 0;
};

// steady_clock and system_clock.
std::shared_ptr<const Clock> system_clock();

}  // namespace corvane::wireguard
