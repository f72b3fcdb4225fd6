#pragma once
// The time that decides behaviour (a certificate's renewal, a token's expiry, a crash counted
// against a window, a connection's time-out, a watchdog's look) is read, and waited for, through
// a Clock handed in by the owner, so a test moves it instead of waiting for it. Timers that only
// pace work keep the runtime's own clocks.
//
// (The protocol engine has a clock of its own, wireguard::Clock: it counts in nanoseconds from
// any origin and makes no timers, since the engine is driven by its caller's ticks.)
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace corvane::runtime {

// A wait for a deadline on the steady time of the Clock that made it, as asio's steady_timer
// is one: it is touched only on its executor, a new deadline or a cancel ends a wait in progress
// with operation_aborted, and a pending wait keeps its executor's io_context running.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void expires_at(std::chrono::steady_clock::time_point deadline) = 0;
  virtual void expires_after(std::chrono::steady_clock::duration d) = 0;
  // Ends the waits in progress (operation_aborted); how many there were.
  virtual std::size_t cancel() = 0;
  // Completes at the deadline (no error), or with operation_aborted when cancelled first (also
  // by the awaiting task's cancellation slot).
  virtual boost::asio::awaitable<boost::system::error_code> wait() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // For durations and deadlines: never jumps.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // For dates shown, stored or compared with a peer's (certificate validity, token expiry).
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // A timer whose waits complete on `ex`.
  virtual std::unique_ptr<Timer> make_timer(boost::asio::any_io_executor ex) const = 0;
};

// The machine's steady and system clocks; timers are asio's steady_timer.
std::shared_ptr<const Clock> system_clock();

}  // namespace corvane::runtime
