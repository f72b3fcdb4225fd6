#pragma once
// Strict JSON reading. Text is parsed into a `Node` tree that keeps every object member in
// order, repeated keys included, so that a record reader can refuse a field given twice.
// Parsing never throws: malformed input, invalid UTF-8, nesting deeper than 128 levels and
// anything after the value (besides white space) give an Error with code invalid_input.
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/read_error.hpp"

namespace corvane::json {

struct Member;

struct Node {
  using Array = std::vector<Node>;
  using Object = std::vector<Member>;  // in document order, duplicates kept
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>
      v;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  const Object* object() const { return std::get_if<Object>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
};

struct Member {
  std::string key;
  Node value;
};

Result<Node> parse_strict(std::string_view text);

// Between the tree and Boost.JSON values. A repeated key keeps its last value in a
// boost::json::object.
Node node_from_value(const boost::json::value& v);
boost::json::value node_to_value(const Node& n);

// serde-style description of a value for error texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& n);

}  // namespace corvane::json
