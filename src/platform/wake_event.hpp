#pragma once
// A descriptor that threads waiting in poll(2) can be woken through: an eventfd on Linux.

namespace corvane::platform {

// A new wake event, non-blocking and close-on-exec, that poll(2) sees readable (POLLIN) once it
// has been signalled; closed with close(2). -1 with errno set when none can be made.
int open_wake_event();

// Makes `fd` (from open_wake_event) readable for good. Async-signal-safe.
void signal_wake_event(int fd);

}  // namespace corvane::platform
