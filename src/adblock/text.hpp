#pragma once
// Unicode helpers for the few places that treat names and domains as Unicode text.
#include <string>
#include <string_view>

namespace corvane::adblock {

// Unicode lower case of a UTF-8 text (invalid bytes are kept as they are).
std::string unicode_lower(std::string_view s);
// `s` without leading and trailing Unicode white space.
std::string_view unicode_trim(std::string_view s);
// Every character that is not a Unicode letter or digit and not '-' becomes '_', then lower case.
std::string sanitize_filename(std::string_view name);

}  // namespace corvane::adblock
