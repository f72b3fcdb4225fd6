#pragma once
// JSON text writer. Compact form for the page and request bodies, pretty form (two spaces per
// level, "key": value, "[]" / "{}" for empty containers, no final line break) for files.
// Strings: '"' and '\\' escaped, control characters as \b \t \n \f \r or \u00xx, everything
// else (solidus and non-ASCII included) written as it is. Numbers: integers in decimal,
// doubles in their shortest text that reads back exactly ("48.0", "0.1", "1e21"), non-finite
// doubles as null. Writing cannot fail.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace corvane::json {

std::string serialize(const boost::json::value& v);
std::string serialize_pretty(const boost::json::value& v);

void append_escaped(std::string& out, std::string_view s);  // with the surrounding quotes
std::string format_double(double d);                        // "null" when not finite
std::string format_float(float f);                          // shortest text of the float

// A double holding the value that the shortest text of `f` denotes, so that writing it gives
// that text (0.1f is written as 0.1, not 0.10000000149011612).
double widen_float(float f);

}  // namespace corvane::json
