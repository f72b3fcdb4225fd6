#pragma once
// Helpers the stand-in backend's endpoint files share: random identifiers, timestamps, query
// decoding and JSON field access. Not for use outside tools/standin_backend.
#include <boost/json/value.hpp>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::standin::detail {

std::string random_hex(std::size_t bytes);
std::string new_uuid();
std::string now_rfc3339();
std::string percent_decode(std::string_view s);
// Splits on sep outside parentheses, so "a,b(c,d)" is two parts.
std::vector<std::string> split(std::string_view s, char sep);
const boost::json::value* path(const boost::json::value& v, std::initializer_list<const char*> keys);
std::string str_or(const boost::json::value& v, std::initializer_list<const char*> keys, std::string def);

}  // namespace corvane::standin::detail
