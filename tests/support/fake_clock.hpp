#pragma once
// A clock the test moves by hand. It serves the protocol engine (as a wireguard::Clock: wall
// time moves with monotonic time) and code that takes a steady time point.
#include "wireguard/clock.hpp"

#include <chrono>

namespace corvane::testing {

class FakeClock final : public wireguard::Clock {
 public:
  std::chrono::nanoseconds monotonic() const override { return mono_; }
  std::chrono::nanoseconds wall() const override { return wall_; }
  // The monotonic time as a steady_clock time point.
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(mono_));
  }
  void advance(std::chrono::nanoseconds d) {
    mono_ += d;
    wall_ += d;
  }

 private:
  std::chrono::nanoseconds mono_ = std::chrono::seconds(1000);
  std::chrono::nanoseconds wall_ = std::chrono::seconds(1'750'000'000);
};

}  // namespace corvane::testing
