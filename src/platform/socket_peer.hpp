#pragma once
// Who is at the other end of a connection on this machine, asked of the kernel.
#include <sys/types.h>

#include "errors/error.hpp"

namespace corvane::platform {

// The user id of the process that connected the Unix stream socket `fd` (its credentials when it
// connected): SO_PEERCRED on Linux, getpeereid on macOS.
Result<uid_t> unix_peer_uid(int fd);

}  // namespace corvane::platform
