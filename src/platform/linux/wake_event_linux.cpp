/*
 * Opens a non-blocking eventfd as a wake signal; each signal adds one to its counter.
 */
#include "platform/wake_event.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace corvane::platform {

int open_wake_event() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void signal_wake_event(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace corvane::platform
