/*
 * Writes Boost.JSON values as text. serialize and serialize_pretty walk the tree recursively and
 * emit containers themselves. They hand scalars to write_scalar, which uses append_escaped for
 * strings and format_double for doubles. Number text comes from std::to_chars in scientific form,
 * and layout then rearranges its digits and exponent into fixed or exponent notation. Object
 * members are written in the object's iteration order.
 */
#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace corvane::json {
namespace {

// Lays out the shortest round-trip digits the way the page's JSON has always shown numbers:
// integral values keep ".0", small and large magnitudes switch to "1e21" / "1.5e-7".
std::string layout(std::string_view sci, int fixed_limit) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  // Scientific to_chars output always has an exponent such as e+01 or e-07, and atoi accepts the
  // sign.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int n = static_cast<int>(digits.size());
  // For 48.0, scientific 4.8e+01 gives digits 48, exp 1, kk 2 and k 0, so the first branch writes
  // 48.0. For 123.45, the digits are 12345, kk is 3 and k is -2, so the second branch writes
  // 123.45.
  int kk = exp + 1;  // digits before the decimal point
  int k = kk - n;
  if (0 <= k && kk <= fixed_limit) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= fixed_limit) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void write_compact(std::string& out, const boost::json::value& v);
void write_pretty(std::string& out, const boost::json::value& v, std::size_t indent);

void write_scalar(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: out += format_double(v.get_double()); break;
    case boost::json::kind::string: append_escaped(out, v.get_string()); break;
    default: break;
  }
}

void write_compact(std::string& out, const boost::json::value& v) {
  if (auto* a = v.if_array()) {
    out += '[';
    bool first = true;
    for (auto& e : *a) {
      if (!first) out += ',';
      first = false;
      write_compact(out, e);
    }
    out += ']';
  } else if (auto* o = v.if_object()) {
    out += '{';
    bool first = true;
    for (auto& m : *o) {
      if (!first) out += ',';
      first = false;
      append_escaped(out, m.key());
      out += ':';
      write_compact(out, m.value());
    }
    out += '}';
  } else {
    write_scalar(out, v);
  }
}

// Two spaces per level: {"a":[1]} comes out with "a" indented two spaces, 1 indented four, and the
// closing ] and } back at their parents' levels.
void newline(std::string& out, std::size_t indent) {
  out += '\n';
  out.append(indent * 2, ' ');
}

void write_pretty(std::string& out, const boost::json::value& v, std::size_t indent) {
  if (auto* a = v.if_array()) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (auto& e : *a) {
      if (!first) out += ',';
      first = false;
      newline(out, indent + 1);
      write_pretty(out, e, indent + 1);
    }
    newline(out, indent);
    out += ']';
  } else if (auto* o = v.if_object()) {
    if (o->empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto& m : *o) {
      if (!first) out += ',';
      first = false;
      newline(out, indent + 1);
      append_escaped(out, m.key());
      out += ": ";
      write_pretty(out, m.value(), indent + 1);
    }
    newline(out, indent);
    out += '}';
  } else {
    write_scalar(out, v);
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // The unsigned cast keeps bytes 0x80 and above from comparing below 0x20, so UTF-8 sequences
    // pass through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // 16 is the largest count of integer digits written in fixed form for a double: 1e15 prints as
  // 1000000000000000.0, and 1e16 prints as 1e16.
  return layout(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), 16);
}

std::string format_float(float f) {
  if (!std::isfinite(f)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  // Uses the float's own shortest digits, so 0.1f prints as 0.1. Fixed form stops at 13 integer
  // digits.
  return layout(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), 13);
}

double widen_float(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  // The shortest float text is read back as a double: 0.1f gives the text 0.1 and then the double
  // nearest to 0.1. Non-finite values skip this round trip.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

std::string serialize(const boost::json::value& v) {
  std::string out;
  write_compact(out, v);
  return out;
}

std::string serialize_pretty(const boost::json::value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

}  // namespace corvane::json
