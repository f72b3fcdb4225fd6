#include "json/schema.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace corvane::json {

bool SchemaDefs::claim(std::string_view name, const void* type) {
  const auto tag = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(type));
  if (const auto* owner = owners_.if_contains(name)) {
    if (owner->as_uint64() != tag) {
      std::fprintf(stderr, "two types describe themselves as `%.*s`\n", static_cast<int>(name.size()), name.data());
      std::abort();
    }
    return false;
  }
  owners_.emplace(name, tag);
  // Held in place while the record's own fields are described (a record that contains itself
  // then meets its name already claimed).
  defs_.emplace(name, boost::json::object{});
  return true;
}

void SchemaDefs::set(std::string_view name, boost::json::value schema) { defs_[name] = std::move(schema); }

boost::json::value SchemaDefs::ref(std::string_view name) {
  return boost::json::object{{"$ref", "#/$defs/" + std::string(name)}};
}

}  // namespace corvane::json
