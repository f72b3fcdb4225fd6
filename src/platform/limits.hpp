#pragma once
// Process resource limits.
#include <sys/resource.h>

#include <expected>
#include <system_error>

namespace corvane::platform {

// Raises the soft limit on open descriptors to the hard limit and returns the new soft limit.
// The usual soft default (1024) is small for a long-running process that holds sockets, a TUN
// device and files at once; the hard limit is what the system grants it.
std::expected<rlim_t, std::error_code> raise_descriptor_limit();

}  // namespace corvane::platform
