/*
 * Turns OS error numbers and error codes into text in the form "description (os error n)", with an
 * optional leading step name.
 */
#include "errors/os_error.hpp"

#include <cstring>

namespace corvane::errors {

std::string os_error_description(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) { return os_error_description(err) + " (os error " + std::to_string(err) + ")"; }

std::string os_error_text(const std::error_code& ec) {
  // System and generic codes get the same numbered text as a raw errno; any other category uses
  // its own message, without a number.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string os_error_text(std::string_view what, int err) {
  std::string out(what);
  out += ": ";
  out += os_error_text(err);
  return out;
}

}  // namespace corvane::errors
