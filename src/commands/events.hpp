#pragma once
#include "commands/app_handle.hpp"
#include "state/records.hpp"

namespace corvane::commands {

// Sends "connection-state-changed" with `state`; any failure is dropped.
void emit_connection_state(AppHandle& app, state::ConnectionState state);

}  // namespace corvane::commands
