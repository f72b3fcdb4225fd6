#pragma once
// The scriptlets that "##+js(name, args...)" rules inject into pages: a small library of the
// most used ones, written here, and the code that turns a rule's call into script text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::filter {

struct ScriptletCall {
  std::string name;  // canonical name ("set-constant", ...)
  std::vector<std::string> args;
};

// Parses the text between "+js(" and ")": a name and comma-separated arguments (a comma inside
// an argument is written "\,"; an argument may be quoted). Nothing for an unknown scriptlet or
// an empty name.
std::optional<ScriptletCall> parse_scriptlet(std::string_view inner);

// True when `name` is the canonical name of a scriptlet of the library: the only names a parsed
// call holds.
bool is_scriptlet_name(std::string_view name);

// The canonical form "name, arg1, arg2" used to compare a rule with its exception.
std::string scriptlet_key(const ScriptletCall& call);

// One script that runs every call in order, each isolated so a failing one does not stop the
// others. The arguments are embedded as JavaScript string literals that cannot end the
// surrounding script element. Empty for no calls.
std::string render_scriptlets(const std::vector<const ScriptletCall*>& calls);

}  // namespace corvane::filter
