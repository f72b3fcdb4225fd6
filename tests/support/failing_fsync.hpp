#pragma once
// Makes fsync fail with EIO while a FailingFsync lives. Only for test programs that compile
// failing_fsync.cpp in and link with `-Wl,--wrap=fsync` (target_link_options in their
// CMakeLists.txt, e.g. tests/updater).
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
