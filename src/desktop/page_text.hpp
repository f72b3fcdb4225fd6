#pragma once
// The text that goes to the page: a command's reply and an event's call. All of it is written
// by the project's JSON writer, which writes a non-finite number as null; the page's bridge
// refuses a reply that is not JSON, so one such number would otherwise lose the whole answer.
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace corvane::desktop {

// {"ok":value} or {"err":value}.
std::string reply_text(bool ok, const boost::json::value& value);

// The script that hands `payload` to the page's event listeners under the name `event`.
std::string event_script(std::string_view event, const boost::json::value& payload);

}  // namespace corvane::desktop
