#include "commands/events.hpp"

#include "json/codec.hpp"
#include "log/log.hpp"

#include <boost/json/serialize.hpp>

namespace corvane::commands {

void emit_connection_state(AppHandle& app, state::ConnectionState state) {
  try {
    auto payload = json::to_value(state);
    CLOG_DEBUG("commands", "Connection state to the page", {"state", boost::json::serialize(payload)});
    app.emit(EVENT_CONNECTION_STATE_CHANGED, std::move(payload));
  } catch (...) {
    // An event that cannot be sent never fails the command that sends it.
  }
}

}  // namespace corvane::commands
