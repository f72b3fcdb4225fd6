/*
 * Builds the page's contract as one JSON Schema object: the dispatcher describes each registered
 * command and event_contract describes each event payload. Both write into the same SchemaDefs, so
 * any record shared between commands and events is described once under "$defs" and referenced
 * from both.
 */
#include "commands/contract.hpp"

#include <cstddef>

#include "commands/app_handle.hpp"
#include "state/records.hpp"
#include "updater/updater.hpp"

namespace corvane::commands {

namespace {

template <class Payload>
void add_event(boost::json::object& out, std::string_view name, json::SchemaDefs& defs) {
  out.emplace(name, json::schema_of<Payload>(defs));
}

}  // namespace

// The payload types are the ones the emitters serialise: emit_connection_state, the token
// refresh's sign-out, download_update's progress, the URL-scheme listener and the tray items.
boost::json::object event_contract(json::SchemaDefs& defs) {
  boost::json::object out;
  add_event<state::ConnectionState>(out, EVENT_CONNECTION_STATE_CHANGED, defs);
  // A std::nullptr_t payload gives a null schema, for events that carry no data.
  add_event<std::nullptr_t>(out, EVENT_FORCE_LOGOUT, defs);
  add_event<updater::DownloadProgress>(out, EVENT_UPDATE_DOWNLOAD_PROGRESS, defs);
  add_event<std::string>(out, EVENT_OAUTH_CALLBACK, defs);
  add_event<std::nullptr_t>(out, EVENT_TRAY_CONNECT, defs);
  add_event<std::nullptr_t>(out, EVENT_TRAY_DISCONNECT, defs);
  return out;
}

boost::json::object page_contract(const Dispatcher& dispatcher) {
  json::SchemaDefs defs;
  boost::json::object out;
  out.emplace("$schema", "https://json-schema.org/draft/2020-12/schema");
  out.emplace("title", "Commands and events between the page and the program");
  out.emplace("commands", dispatcher.contract(defs));
  out.emplace("events", event_contract(defs));
  // Read last, after both the commands and the events have added their records; reading it earlier
  // would leave their references unresolved.
  out.emplace("$defs", defs.all());
  return out;
}

}  // namespace corvane::commands
