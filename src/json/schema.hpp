#pragma once
// The JSON Schema of a C++ type's JSON form, as json/codec.hpp writes it: the same types, read
// the same way, so a record's schema cannot drift from what the page receives.
//   std::nullptr_t -> null; bool -> boolean; texts -> string; integers -> integer with the type's range; floating point
//   -> number; Uuid -> string "uuid"; UtcTime -> string "date-time"; boost::json::value -> any;
//   std::optional<T> -> T or null; std::vector<T> -> array of T; a described record -> a
//   reference to its object schema under "$defs" (every field required, as it is always
//   written; "x-defaults" when missing keys take the default on reading).
// A type with a custom Codec joins with `static boost::json::value schema(SchemaDefs&)`.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace corvane::json {

// The named schemas met while describing, each under "$defs" once. A name that two different
// types claim is a fault of the program's records and aborts the description.
class SchemaDefs {
 public:
  // True the first time `name` is claimed for `type` (the caller then adds its schema); false
  // when it already was.
  bool claim(std::string_view name, const void* type);
  void set(std::string_view name, boost::json::value schema);
  const boost::json::object& all() const { return defs_; }

  static boost::json::value ref(std::string_view name);

 private:
  boost::json::object defs_;
  boost::json::object owners_;  // name -> the claiming type's tag, as an integer
};

namespace detail {

template <class T>
const void* type_tag() {
  static const char tag = 0;
  return &tag;
}

template <class T>
concept HasCodecSchema = requires(SchemaDefs& d) {
  { Codec<T>::schema(d) } -> std::convertible_to<boost::json::value>;
};

}  // namespace detail

template <class T>
boost::json::value schema_of(SchemaDefs& defs) {
  using boost::json::object;
  if constexpr (detail::HasCodecSchema<T>) {
    return Codec<T>::schema(defs);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return object{{"type", "null"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return object{{"type", "boolean"}};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return object{{"type", "string"}};
  } else if constexpr (std::is_integral_v<T>) {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    return object{{"type", "integer"},
                  {"minimum", static_cast<Wide>(std::numeric_limits<T>::min())},
                  {"maximum", static_cast<Wide>(std::numeric_limits<T>::max())}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return object{{"type", "number"}};
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return object{{"type", "string"}, {"format", "uuid"}};
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    return object{{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return object{};
  } else if constexpr (detail::is_optional<T>::value) {
    return object{{"anyOf", boost::json::array{schema_of<typename T::value_type>(defs), object{{"type", "null"}}}}};
  } else if constexpr (detail::is_vector<T>::value) {
    return object{{"type", "array"}, {"items", schema_of<typename T::value_type>(defs)}};
  } else if constexpr (detail::Described<T>) {
    const std::string name = detail::record_name<T>();
    if (defs.claim(name, detail::type_tag<T>())) {
      object properties;
      boost::json::array required;
      boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
        using F = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
        properties.emplace(D.name, schema_of<F>(defs));
        required.emplace_back(D.name);
      });
      object record{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
      if constexpr (detail::fill_defaults<T>()) record.emplace("x-defaults", true);
      defs.set(name, std::move(record));
    }
    return SchemaDefs::ref(name);
  } else {
    static_assert(sizeof(T) == 0, "no JSON schema for this type");
  }
}

}  // namespace corvane::json
