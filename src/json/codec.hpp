#pragma once
// Records <-> JSON. A record is a struct described with CORVANE_JSON_RECORD (Boost.Describe);
// it is written as one object with every field, keys in declaration order, optional fields as
// null when empty. Reading follows the strict rules shared by every record:
//   - the value must be an object; keys are matched exactly; unknown keys are skipped;
//   - a field key given twice fails with "duplicate field `{key}`";
//   - a missing field fails with "missing field `{name}`", except std::optional fields (none)
//     and records marked with CORVANE_JSON_DEFAULTS (the field keeps its default);
//   - null is accepted only by std::optional fields (and boost::json::value fields);
//   - integers must be JSON integers within the field type's range (no fraction, no exponent);
//     floating-point fields take any number;
//   - Uuid fields take the text forms of Uuid::parse; UtcTime fields RFC 3339 text.
// Readers never throw; they return an Error with code invalid_input whose message is the text
// above (json::read_error).
//
// Other types join by specialising corvane::json::Codec<T> with
//   static boost::json::value write(const T&);
//   static Result<T> read(const Node&);   // only if ever read
#include <boost/describe/members.hpp>
#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/strict.hpp"
#include "json/time.hpp"
#include "json/uuid.hpp"
#include "json/write.hpp"

// Describe a record (at namespace scope, after the struct), e.g.
//   CORVANE_JSON_RECORD(UserProfile, (id, email))
#define CORVANE_JSON_RECORD(Type, Fields)  \
  BOOST_DESCRIBE_STRUCT(Type, (), Fields)  \
  [[maybe_unused]] inline constexpr std::string_view corvane_json_record_name(const Type*) { \
    return #Type;                                                                             \
  }

// A record whose missing keys take the field's default (the value of a default-constructed
// record) instead of failing.
#define CORVANE_JSON_DEFAULTS(Type) \
  [[maybe_unused]] inline constexpr bool corvane_json_fill_defaults(const Type*) { return true; }

namespace corvane::json {

template <class T>
struct Codec {};  // specialise for custom forms

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
concept HasCodecRead = requires(const Node& n) {
  { Codec<T>::read(n) } -> std::same_as<Result<T>>;
};
template <class T>
concept HasCodecWrite = requires(const T& t) {
  { Codec<T>::write(t) } -> std::convertible_to<boost::json::value>;
};

template <class T>
constexpr bool fill_defaults() {
  if constexpr (requires { corvane_json_fill_defaults(static_cast<const T*>(nullptr)); })
    return corvane_json_fill_defaults(static_cast<const T*>(nullptr));
  else
    return false;
}

template <class T>
std::string record_name() {
  if constexpr (requires { corvane_json_record_name(static_cast<const T*>(nullptr)); })
    return std::string(corvane_json_record_name(static_cast<const T*>(nullptr)));
  else
    return "record";
}

template <class T>
std::string integer_name() {
  return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
}

Error invalid_type(const Node& n, std::string_view expected);
Error invalid_integer(std::int64_t v, std::string_view expected);
Error invalid_integer(std::uint64_t v, std::string_view expected);

}  // namespace detail

template <class T>
Result<T> read_node(const Node& n);
template <class T>
boost::json::value to_value(const T& t);

namespace detail {

template <class T>
Result<T> read_integer(const Node& n) {
  if (auto* i = std::get_if<std::int64_t>(&n.v)) {
    if constexpr (std::is_signed_v<T>) {
      if (*i >= std::numeric_limits<T>::min() && *i <= std::numeric_limits<T>::max())
        return static_cast<T>(*i);
    } else {
      if (*i >= 0 && static_cast<std::uint64_t>(*i) <= std::numeric_limits<T>::max())
        return static_cast<T>(*i);
    }
    return std::unexpected(invalid_integer(*i, integer_name<T>()));
  }
  if (auto* u = std::get_if<std::uint64_t>(&n.v)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
    return std::unexpected(invalid_integer(*u, integer_name<T>()));
  }
  return std::unexpected(invalid_type(n, integer_name<T>()));
}

template <class T>
Result<T> read_record(const Node& n) {
  using Ds = boost::describe::describe_members<T, boost::describe::mod_public>;
  constexpr std::size_t N = boost::mp11::mp_size<Ds>::value;
  const Node::Object* obj = n.object();
  if (!obj) return std::unexpected(invalid_type(n, "struct " + record_name<T>()));
  T out{};
  std::array<bool, N> seen{};
  std::optional<Error> err;
  for (const Member& m : *obj) {
    bool matched = false;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) {
      using D = boost::mp11::mp_at_c<Ds, I>;
      if (matched || m.key != D::name) return;
      matched = true;
      if (seen[I]) {
        err = read_error("duplicate field `" + m.key + "`");
        return;
      }
      seen[I] = true;
      using F = std::remove_cvref_t<decltype(out.*D::pointer)>;
      auto r = read_node<F>(m.value);
      if (!r)
        err = std::move(r.error());
      else
        out.*D::pointer = std::move(*r);
    });
    if (err) return std::unexpected(std::move(*err));
  }
  if constexpr (!fill_defaults<T>()) {
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<N>>([&](auto I) {
      using D = boost::mp11::mp_at_c<Ds, I>;
      using F = std::remove_cvref_t<decltype(out.*D::pointer)>;
      if (err || seen[I] || is_optional<F>::value) return;
      err = read_error(std::string("missing field `") + D::name + "`");
    });
    if (err) return std::unexpected(std::move(*err));
  }
  return out;
}

}  // namespace detail

template <class T>
Result<T> read_node(const Node& n) {
  using detail::invalid_type;
  if constexpr (detail::HasCodecRead<T>) {
    return Codec<T>::read(n);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto* b = std::get_if<bool>(&n.v)) return *b;
    return std::unexpected(invalid_type(n, "a boolean"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (auto* s = n.string()) return *s;
    return std::unexpected(invalid_type(n, "a string"));
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(n);
  } else if constexpr (std::is_floating_point_v<T>) {
    constexpr const char* name = sizeof(T) == 4 ? "f32" : "f64";
    if (auto* d = std::get_if<double>(&n.v)) return static_cast<T>(*d);
    if (auto* i = std::get_if<std::int64_t>(&n.v)) return static_cast<T>(*i);
    if (auto* u = std::get_if<std::uint64_t>(&n.v)) return static_cast<T>(*u);
    return std::unexpected(invalid_type(n, name));
  } else if constexpr (std::is_same_v<T, Uuid>) {
    auto* s = n.string();
    if (!s) return std::unexpected(invalid_type(n, "a UUID string"));
    auto u = Uuid::parse(*s);
    if (!u) return std::unexpected(read_error("UUID parsing failed: " + u.error().message()));
    return *u;
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    auto* s = n.string();
    if (!s) return std::unexpected(invalid_type(n, "an RFC 3339 date-time string"));
    return parse_rfc3339(*s);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return node_to_value(n);
  } else if constexpr (detail::is_optional<T>::value) {
    if (n.is_null()) return T{};
    auto r = read_node<typename T::value_type>(n);
    if (!r) return std::unexpected(std::move(r.error()));
    return T{std::move(*r)};
  } else if constexpr (detail::is_vector<T>::value) {
    auto* a = n.array();
    if (!a) return std::unexpected(invalid_type(n, "a sequence"));
    T out;
    out.reserve(a->size());
    for (const Node& e : *a) {
      auto r = read_node<typename T::value_type>(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  } else if constexpr (detail::Described<T>) {
    return detail::read_record<T>(n);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

template <class T>
boost::json::value to_value(const T& t) {
  if constexpr (detail::HasCodecWrite<T>) {
    return Codec<T>::write(t);
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(t);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return boost::json::value(boost::json::string_view(t.data(), t.size()));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      return boost::json::value(static_cast<std::int64_t>(t));
    else
      return boost::json::value(static_cast<std::uint64_t>(t));
  } else if constexpr (std::is_same_v<T, float>) {
    return boost::json::value(widen_float(t));
  } else if constexpr (std::is_same_v<T, double>) {
    return boost::json::value(t);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return boost::json::value(t.to_string());
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    return boost::json::value(format_rfc3339(t));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return t;
  } else if constexpr (detail::is_optional<T>::value) {
    if (!t) return boost::json::value(nullptr);
    return to_value(*t);
  } else if constexpr (detail::is_vector<T>::value) {
    boost::json::array a;
    a.reserve(t.size());
    for (const auto& e : t) a.push_back(to_value(e));
    return a;
  } else if constexpr (detail::Described<T>) {
    boost::json::object o;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto D) { o.emplace(D.name, to_value(t.*D.pointer)); });
    return o;
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type");
  }
}

// Whole-text helpers.
template <class T>
Result<T> read(std::string_view text) {
  auto node = parse_strict(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return read_node<T>(*node);
}

// From an already parsed value (where repeated keys can no longer be seen).
template <class T>
Result<T> read_value(const boost::json::value& v) {
  return read_node<T>(node_from_value(v));
}

// Qualified: the argument is a boost::json::value, so an unqualified call would also find
// boost::json::serialize by argument-dependent lookup wherever <boost/json.hpp> is included.
template <class T>
std::string to_json(const T& t) {
  return ::corvane::json::serialize(to_value(t));
}

template <class T>
std::string to_json_pretty(const T& t) {
  return ::corvane::json::serialize_pretty(to_value(t));
}

}  // namespace corvane::json
