#pragma once
// Process resource limits.
#include <sys/resource.h>

#include "errors/error.hpp"

namespace corvane::platform {

// Raises the soft limit on open descriptors to the hard limit and returns the new soft limit.
// The usual soft default (1024) is small for a long-running process that holds sockets, a TUN
// device and files at once; the hard limit is what the system grants it.
// The error's message is the system's description alone ("Operation not permitted").
Result<rlim_t> raise_descriptor_limit();

}  // namespace corvane::platform
