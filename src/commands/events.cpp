#include "commands/events.hpp"

#include "json/codec.hpp"

namespace corvane::commands {

void emit_connection_state(AppHandle& app, state::ConnectionState state) {
  try {
    app.emit(EVENT_CONNECTION_STATE_CHANGED, json::to_value(state));
  } catch (...) {
    // An event that cannot be sent never fails the command that sends it.
  }
}

}  // namespace corvane::commands
