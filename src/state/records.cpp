/*
 * Writes, reads and describes in JSON Schema the ConnectionState type. Each plain kind is a
 * lowercase string found in kNames by its enum position, and Error is an object
 * {"error":{"message":...}}. read accepts only these two forms and returns a read error for
 * anything else.
 */
#include "state/records.hpp"

#include "json/schema.hpp"

namespace corvane::json {

using corvane::state::ConnectionState;

namespace {
// Listed in the order of ConnectionState::Kind, so a kind's numeric value indexes its name. Error
// has no entry and is handled on its own.
constexpr std::string_view kNames[] = {"disconnected", "connecting", "connected", "disconnecting",
                                       "reconnecting"};
}

boost::json::value Codec<ConnectionState>::write(const ConnectionState& s) {
  if (s.is(ConnectionState::Kind::Error)) {
    boost::json::object inner;
    inner.emplace("message", s.message());
    boost::json::object outer;
    outer.emplace("error", std::move(inner));
    return outer;
  }
  // Error has already returned, so i is 0 to 4: Connected gives 2, which is "connected".
  auto i = static_cast<std::size_t>(s.kind());
  return boost::json::value(boost::json::string_view(kNames[i].data(), kNames[i].size()));
}

boost::json::value Codec<ConnectionState>::schema(SchemaDefs& defs) {
  // The definition is built and set only when defs.claim returns true. Every call returns the
  // reference either way.
  if (defs.claim("ConnectionState", detail::type_tag<ConnectionState>())) {
    boost::json::array names;
    for (auto n : kNames) names.emplace_back(boost::json::string_view(n.data(), n.size()));
    const boost::json::object message{{"type", "object"},
                                      {"properties", boost::json::object{{"message", boost::json::object{{"type", "string"}}}}},
                                      {"required", boost::json::array{"message"}}};
    const boost::json::object error{{"type", "object"},
                                    {"properties", boost::json::object{{"error", message}}},
                                    {"required", boost::json::array{"error"}}};
    // Either one of the five names, or an object that requires key error holding an object with a
    // required string message.
    defs.set("ConnectionState", boost::json::object{{"anyOf", boost::json::array{boost::json::object{{"enum", names}}, error}}});
  }
  return SchemaDefs::ref("ConnectionState");
}

Result<ConnectionState> Codec<ConnectionState>::read(const Node& n) {
  if (auto* s = n.string()) {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
      if (*s == kNames[i]) {
        // The matched index is cast back to a Kind. Index 4 reaches default and becomes
        // Reconnecting.
        switch (static_cast<ConnectionState::Kind>(i)) {
          case ConnectionState::Kind::Disconnected: return ConnectionState::disconnected();
          case ConnectionState::Kind::Connecting: return ConnectionState::connecting();
          case ConnectionState::Kind::Connected: return ConnectionState::connected();
          case ConnectionState::Kind::Disconnecting: return ConnectionState::disconnecting();
          default: return ConnectionState::reconnecting();
        }
      }
    return std::unexpected(read_error("unknown variant " + describe(n).substr(7) +
                                      ", expected one of `disconnected`, `connecting`, `connected`, "
                                      "`disconnecting`, `reconnecting`, `error`"));
  }
  auto* o = n.object();
  // The error form must be an object with exactly one member, named error. Anything else is
  // reported as not being the enum.
  if (!o || o->size() != 1 || o->front().key != "error")
    return std::unexpected(detail::invalid_type(n, "enum ConnectionState"));
  auto* inner = o->front().value.object();
  if (!inner) return std::unexpected(detail::invalid_type(o->front().value, "struct variant ConnectionState::Error"));
  const std::string* message = nullptr;
  for (auto& m : *inner) {
    if (m.key != "message") continue;
    // A second message member is rejected rather than replacing the first. Other members inside
    // error are ignored.
    if (message) return std::unexpected(read_error("duplicate field `message`"));
    message = m.value.string();
    if (!message) return std::unexpected(detail::invalid_type(m.value, "a string"));
  }
  if (!message) return std::unexpected(read_error("missing field `message`"));
  return ConnectionState::error(*message);
}

}  // namespace corvane::json
