/*
 * Builds the shared tool errors: a run failure keeps the runner's code and errno, not its message;
 * a failed step carries its stderr as lossy UTF-8.
 */
#include "platform/trust.hpp"

#include "text/utf8.hpp"

namespace corvane::platform::detail {

Error tool_not_run(const Error& why, std::string_view tool) {
  return Error(why.code(), "Failed to run " + std::string(tool) + " command").with_errno(why.os_errno());
}

Error tool_failed(std::string_view step, std::string_view standard_error) {
  return Error(Error::Code::other, std::string(step) + " failed: " + text::lossy_utf8(standard_error));
}

}  // namespace corvane::platform::detail
