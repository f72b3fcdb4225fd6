/*
 * Builds the text sent to the page: a one-key reply object, or a call to the page's emit hook.
 */
#include "desktop/page_text.hpp"

#include <boost/json/object.hpp>

#include "json/write.hpp"

namespace corvane::desktop {

std::string reply_text(bool ok, const boost::json::value& value) {
  boost::json::object o;
  o[ok ? "ok" : "err"] = value;
  return json::serialize(o);
}

std::string event_script(std::string_view event, const boost::json::value& payload) {
  std::string name;
  json::append_escaped(name, event);
  // The call runs only if the page defines window.__corvaneEmit, and the name goes in as a JSON
  // string.
  return "window.__corvaneEmit&&window.__corvaneEmit(" + name + "," + json::serialize(payload) + ");";
}

}  // namespace corvane::desktop
