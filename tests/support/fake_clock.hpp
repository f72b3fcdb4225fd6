#pragma once
// A clock the test moves by hand. It serves the protocol engine (as a wireguard::Clock: wall
// time moves with monotonic time) and the code that takes a runtime::Clock (steady and system
// time move together).
#include <atomic>
#include <chrono>

#include "runtime/clock.hpp"
#include "wireguard/clock.hpp"

namespace corvane::testing {

class FakeClock final : public wireguard::Clock, public runtime::Clock {
 public:
  std::chrono::nanoseconds monotonic() const override { return mono_.load(); }
  std::chrono::nanoseconds wall() const override { return wall_.load(); }
  // The monotonic time as a steady_clock time point.
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(mono_.load()));
  }
  std::chrono::steady_clock::time_point steady_now() const override { return now(); }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(wall_.load()));
  }
  // Moves both times; read from other threads, moved by the test's.
  void advance(std::chrono::nanoseconds d) {
    mono_.store(mono_.load() + d);
    wall_.store(wall_.load() + d);
  }
  // Sets the wall time (a date certificates or tokens are compared with).
  void set_system(std::chrono::system_clock::time_point t) {
    wall_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
  }

 private:
  std::atomic<std::chrono::nanoseconds> mono_{std::chrono::seconds(1000)};
  std::atomic<std::chrono::nanoseconds> wall_{std::chrono::seconds(1'750'000'000)};
};

}  // namespace corvane::testing
