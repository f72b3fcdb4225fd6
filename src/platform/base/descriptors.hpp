#pragma once
// Descriptor calls for starting child processes. The runtime's process runner needs them and the
// rest of the platform layer is built on the runtime, so they sit under both: this piece includes
// nothing of src/ and links nothing. Linux backend: linux/base/; macOS: macos/base/.

#include <sys/types.h>

namespace corvane::platform {

// A pipe with close-on-exec set on both ends from the start, so no child started at the same
// moment by another thread inherits it: 0, or -1 with errno set, as pipe(2).
int open_cloexec_pipe(int fds[2]);

// Closes every descriptor from `lowest` up, except `keep`. Async-signal-safe: a forked child
// calls it before its exec.
void close_descriptors_except(int lowest, int keep);

// A descriptor that poll(2) sees readable once the child `pid` has ended (a pidfd on Linux), for
// the caller to close; -1 where the system gives none, and the caller looks for the exit itself.
int open_exit_watch(pid_t pid);

}  // namespace corvane::platform
