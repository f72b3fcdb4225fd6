/*
 * Parses JSON text into a Node tree by driving boost::json's low-level basic_parser with the
 * Builder handler, which keeps repeated object keys that a boost::json::object would merge, so
 * record readers can report duplicate fields. Builder holds a stack of open arrays and objects,
 * and each finished value is put into the top frame or becomes the result. parse_strict turns
 * parser error codes into reader texts with a line and column. node_from_value and node_to_value
 * convert between Node and boost::json::value, and describe with the detail helpers words the
 * "invalid type" and "invalid value" errors.
 */
#include "json/strict.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <exception>
#include <optional>

#include "json/codec.hpp"
#include "json/write.hpp"

namespace corvane::json {
namespace {

// Builds a Node tree from the parser's events, keeping repeated keys.
struct Builder {
  // basic_parser reads these limits from its handler; the largest size_t leaves sizes unbounded,
  // so only the depth set in parse_strict limits the input.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // One open container. is_object picks whether children collect in array or object, and key holds
  // the latest key until its value arrives through put.
  struct Frame {
    bool is_object;
    Node::Array array;
    Node::Object object;
    std::string key;
  };
  std::vector<Frame> stack;
  // A string or key may arrive in several parts; text gathers them until the final call, which
  // moves it out and clears it for the next one.
  std::string text;
  std::optional<Node> result;

  // A value with no open container is the whole document. Inside an object it pairs with the
  // pending key. For {"a":1}: on_object_begin pushes a frame, on_key sets key "a", on_int64
  // appends Member{"a",1}, and on_object_end pops the frame and stores the object as result.
  void put(Node n) {
    if (stack.empty()) {
      result = std::move(n);
    } else if (stack.back().is_object) {
      stack.back().object.push_back(Member{std::move(stack.back().key), std::move(n)});
    } else {
      stack.back().array.push_back(std::move(n));
    }
  }

  using ec_t = boost::json::error_code;
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    stack.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    // The container is moved out and its frame popped before put, so put attaches it to the parent
    // frame rather than to itself.
    Node n{std::move(stack.back().array)};
    stack.pop_back();
    put(std::move(n));
    return true;
  }
  bool on_object_begin(ec_t&) {
    stack.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    Node n{std::move(stack.back().object)};
    stack.pop_back();
    put(std::move(n));
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, ec_t&) {
    text.append(s.data(), s.size());
    put(Node{std::move(text)});
    text.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, ec_t&) {
    text.append(s.data(), s.size());
    stack.back().key = std::move(text);
    text.clear();
    return true;
  }
  // Number fragments are ignored, because the finished value arrives whole in on_int64, on_uint64
  // or on_double.
  bool on_number_part(boost::json::string_view, ec_t&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, ec_t&) {
    put(Node{i});
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, ec_t&) {
    put(Node{u});
    return true;
  }
  bool on_double(double d, boost::json::string_view, ec_t&) {
    put(Node{d});
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    put(Node{b});
    return true;
  }
  bool on_null(ec_t&) {
    put(Node{nullptr});
    return true;
  }
  bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
  bool on_comment(boost::json::string_view, ec_t&) { return true; }
};

std::string position(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

Result<Node> parse_strict(std::string_view text) {
  try {
    boost::json::parse_options opt;
    // Bounds the nesting, so a deeply nested input fails with "recursion limit exceeded" instead
    // of deepening the stack of frames without end.
    opt.max_depth = 128;
    boost::json::basic_parser<Builder> parser(opt);
    boost::json::error_code ec;
    // more=false marks the text as the complete input; used is the count of bytes consumed, which
    // places the error position.
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      std::string what;
      if (ec == boost::json::error::extra_data)
        what = "trailing characters";
      else if (ec == boost::json::error::incomplete)
        what = "EOF while parsing a value";
      else if (ec == boost::json::error::too_deep)
        what = "recursion limit exceeded";
      else
        what = ec.message();
      return std::unexpected(read_error(what + position(text, used)));
    }
    // write_some stops after one complete value; anything but white space after it is an error.
    for (std::size_t i = used; i < text.size(); ++i) {
      char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        return std::unexpected(read_error("trailing characters" + position(text, i + 1)));
    }
    // Rejects a parse that reported no error code yet left no value in the handler.
    if (!parser.handler().result) return std::unexpected(read_error("EOF while parsing a value"));
    return std::move(*parser.handler().result);
  } catch (const std::exception& e) {
    return std::unexpected(read_error(std::string("cannot parse JSON: ") + e.what()));
  }
}

// A boost::json::object has already merged repeated keys, so a Node built here never shows a
// duplicate field.
Node node_from_value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Node{nullptr};
    case boost::json::kind::bool_: return Node{v.get_bool()};
    case boost::json::kind::int64: return Node{v.get_int64()};
    case boost::json::kind::uint64: return Node{v.get_uint64()};
    case boost::json::kind::double_: return Node{v.get_double()};
    case boost::json::kind::string: return Node{std::string(v.get_string())};
    case boost::json::kind::array: {
      Node::Array a;
      a.reserve(v.get_array().size());
      for (auto& e : v.get_array()) a.push_back(node_from_value(e));
      return Node{std::move(a)};
    }
    case boost::json::kind::object: {
      Node::Object o;
      o.reserve(v.get_object().size());
      for (auto& m : v.get_object()) o.push_back(Member{std::string(m.key()), node_from_value(m.value())});
      return Node{std::move(o)};
    }
  }
  return Node{nullptr};
}

boost::json::value node_to_value(const Node& n) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Node::Array>) {
          boost::json::array a;
          a.reserve(x.size());
          for (auto& e : x) a.push_back(node_to_value(e));
          return a;
        } else if constexpr (std::is_same_v<X, Node::Object>) {
          boost::json::object o;
          for (auto& m : x) o[m.key] = node_to_value(m.value);  // a repeated key keeps the last
          return o;
        } else if constexpr (std::is_same_v<X, std::string>) {
          return boost::json::value(boost::json::string_view(x.data(), x.size()));
        } else {
          return boost::json::value(x);
        }
      },
      n.v);
}

std::string describe(const Node& n) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          return "null";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "boolean `true`" : "boolean `false`";
        } else if constexpr (std::is_same_v<X, std::int64_t> || std::is_same_v<X, std::uint64_t>) {
          return "integer `" + std::to_string(x) + "`";
        } else if constexpr (std::is_same_v<X, double>) {
          return "floating point `" + format_double(x) + "`";
        } else if constexpr (std::is_same_v<X, std::string>) {
          // Error texts may reach the page: keep an outside string short.
          std::string_view s = x;
          bool cut = false;
          // Keeps at most 64 bytes, then steps back over UTF-8 continuation bytes (10xxxxxx) so
          // the cut never splits a character. If a two-byte character starts at byte 63, end moves
          // from 64 back to 63.
          if (s.size() > 64) {
            std::size_t end = 64;
            while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
            s = s.substr(0, end);
            cut = true;
          }
          std::string out = "string ";
          append_escaped(out, s);
          // The "..." goes in before the last character of the escaped text, marking that the
          // string was shortened.
          if (cut) out.insert(out.size() - 1, "...");
          return out;
        } else if constexpr (std::is_same_v<X, Node::Array>) {
          return "sequence";
        } else {
          return "map";
        }
      },
      n.v);
}

namespace detail {

// Yields texts like: invalid type: string "x", expected u16.
Error invalid_type(const Node& n, std::string_view expected) {
  return read_error("invalid type: " + describe(n) + ", expected " + std::string(expected));
}
// Used when the number is a JSON integer but falls outside the field type's range, e.g. 70000 read
// into a u16.
Error invalid_integer(std::int64_t v, std::string_view expected) {
  return read_error("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected));
}
Error invalid_integer(std::uint64_t v, std::string_view expected) {
  return read_error("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected));
}

}  // namespace detail
}  // namespace corvane::json
