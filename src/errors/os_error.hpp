#pragma once
// The one way an operating-system error number becomes text, for every layer above: the
// system's description followed by the number, "Permission denied (os error 13)".
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::errors {

std::string os_error_text(int err);
// The system's description alone, "Permission denied", for messages that carry no number;
// safe to call from any thread, unlike std::strerror.
std::string os_error_description(int err);
// A system or generic category code as above; any other category's own message.
std::string os_error_text(const std::error_code& ec);
// "{what}: {description} (os error {n})", for a failure that names the step that failed.
std::string os_error_text(std::string_view what, int err);

}  // namespace corvane::errors
