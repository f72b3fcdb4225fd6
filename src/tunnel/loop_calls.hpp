#pragma once
// The system calls the packet loop's threads move packets with: read(2) and write(2) on the
// device, the batched receive on the direct socket. A test puts ones in their place that fail as
// a real device or socket can (EIO from a device whose interface went away, an error the socket
// keeps reporting) but no test descriptor can be made to; returns the ones it replaced.
#include <sys/types.h>

#include <cstddef>

#include "platform/udp_messages.hpp"

namespace corvane::tunnel {

struct LoopSystemCalls {
  ssize_t (*read)(int fd, void* buffer, std::size_t size);
  ssize_t (*write)(int fd, const void* buffer, std::size_t size);
  int (*receive_messages)(int fd, platform::UdpMessage* messages, unsigned count);
};
LoopSystemCalls replace_loop_calls_for_tests(LoopSystemCalls calls);

}  // namespace corvane::tunnel
