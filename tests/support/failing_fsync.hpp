#pragma once
// Makes fsync fail with EIO while a FailingFsync lives. Only for test programs linked with
// `-Wl,--wrap=fsync` and failing_fsync.cpp (see corvane_wrap_fsync in their CMakeLists.txt).
#include <cstddef>

namespace corvane::testing {

class FailingFsync {
 public:
  FailingFsync();
  ~FailingFsync();
  FailingFsync(const FailingFsync&) = delete;
  FailingFsync& operator=(const FailingFsync&) = delete;
  // How many fsync calls failed so far.
  static std::size_t failures();
};

// The number of descriptors this process has open.
std::size_t open_descriptor_count();

}  // namespace corvane::testing
