/*
 * Routes every fsync through __wrap_fsync once linked with --wrap=fsync: while a FailingFsync
 * lives it sets errno to EIO and counts the failure, otherwise it calls the real fsync.
 */
#include "support/failing_fsync.hpp"

#include <cerrno>
#include <atomic>
#include <filesystem>

extern "C" int __real_fsync(int fd);

namespace {
std::atomic<bool> failing{false};
std::atomic<std::size_t> failed{0};
}  // namespace

extern "C" int __wrap_fsync(int fd) {
  if (failing.load()) {
    failed.fetch_add(1);
    errno = EIO;
    return -1;
  }
  return __real_fsync(fd);
}

namespace corvane::testing {

FailingFsync::FailingFsync() { failing.store(true); }
FailingFsync::~FailingFsync() { failing.store(false); }
// The count is kept across FailingFsync lifetimes and is never reset.
std::size_t FailingFsync::failures() { return failed.load(); }

std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace corvane::testing
