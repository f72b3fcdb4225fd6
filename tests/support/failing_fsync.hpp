#pragma once
// Makes the real fsync fail with EIO while a FailingFsync lives, for the tests of the operating
// system's write path itself: platform::write_file_atomic and AtomicFileWriter, and the callers
// that stream or replace files through them directly (the updater's download, the whitelist),
// where what is checked is that a failed flush leaves no descriptor and no temporary file
// behind. Code that takes a platform::Files is tested with testing::FailingFiles
// (memory_files.hpp) instead. Only for test programs that compile failing_fsync.cpp in and link
// with `-Wl,--wrap=fsync` (target_link_options in their CMakeLists.txt).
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
