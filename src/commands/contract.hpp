#pragma once
// The contract between the page and the program, as JSON Schema: every command the dispatcher
// knows with its argument keys and reply, and every event with its payload. The page's typed
// side (web/src/generated/contract.ts) is generated from it at build time.
#include <boost/json/object.hpp>

#include "commands/dispatcher.hpp"

namespace corvane::commands {

// The events' names and payload types; each is sent under the name of app_handle.hpp.
boost::json::object event_contract(json::SchemaDefs& defs);

// {"commands": …, "events": …, "$defs": …} for the commands registered in `dispatcher`.
boost::json::object page_contract(const Dispatcher& dispatcher);

}  // namespace corvane::commands
