#pragma once
// Connecting a root process to the desktop user's session bus. The bus lets in only its own
// user (it compares the peer's credentials when the connection is made), so the connection is
// made with the calling thread's effective uid set to the user's, and that thread alone: the
// rest of the process stays root. Linux only (the session bus of a GTK desktop).
#include <sys/types.h>

#include <functional>

#include "errors/error.hpp"

namespace corvane::platform {

// Runs `connect` (a GDBus connection being made) with this thread's effective uid set to `uid`,
// then sets it back; with `uid` our own euid already, just runs it. GDBus does the I/O of every
// connection on one thread, started with the first connection and kept for the life of the
// process, and a new thread takes the credentials of the thread that starts it: that thread is
// started first, as ourselves. Never returns to the caller with the user's uid (aborts instead).
Result<void> run_as_bus_user(uid_t uid, const std::function<void()>& connect);

}  // namespace corvane::platform
