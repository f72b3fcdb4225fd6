#pragma once
// The desktop user's session bus for a root process. The bus lets only its own user in (it
// compares the peer's credentials when the connection is made), so the connection is opened
// with this thread's effective uid set to the user's, then the thread is root again. The
// connection becomes the process's shared session-bus connection (used by the tray, GTK and
// WebKit), so this must run before any of them opens the session bus itself.
#include <sys/types.h>

#include <expected>
#include <string>

#include "errors/error.hpp"

namespace corvane::desktop {

Result<void> connect_session_bus_as(uid_t uid);

}  // namespace corvane::desktop
