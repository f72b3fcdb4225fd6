#pragma once
// A clock the test moves by hand. It serves the protocol engine (as a wireguard::Clock: wall
// time moves with monotonic time) and the code that takes a runtime::Clock (steady and system
// time move together), whose timers fire only when the test moves the time past their deadline.
//
// advance() fires the timers it makes due, earliest deadline first (made first among equal
// ones): each completion is posted to its timer's executor. settle() then waits until those
// completions have run, that is until each waiting task has gone on to its next wait or ended,
// so a test asserts on what the task did at that time without guessing how long it takes.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "runtime/clock.hpp"
#include "wireguard/clock.hpp"

namespace corvane::testing {

class FakeClock final : public wireguard::Clock, public runtime::Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  std::chrono::nanoseconds monotonic() const override;
  std::chrono::nanoseconds wall() const override;
  // The monotonic time as a steady_clock time point.
  std::chrono::steady_clock::time_point now() const;
  std::chrono::steady_clock::time_point steady_now() const override { return now(); }
  std::chrono::system_clock::time_point system_now() const override;
  std::unique_ptr<runtime::Timer> make_timer(boost::asio::any_io_executor ex) const override;

  // Moves both times (read from other threads, moved by the test's) and fires every timer due.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall time (a date certificates or tokens are compared with).
  void set_system(std::chrono::system_clock::time_point t);

  // Waits until every completion fired so far has run; false when that takes longer than
  // `limit`, which only bounds a hang.
  bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits armed and not yet due.
  std::size_t pending() const;
  // Waits until exactly `n` waits are armed (a task has reached its wait, or left it); false
  // when that takes longer than `limit`, which only bounds a hang.
  bool wait_pending(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the timers, which may outlive the clock
};

}  // namespace corvane::testing
