/*
 * Builds the command that opens a target: the macOS builder on Apple systems, elsewhere xdg-open
 * with the target as its only argument.
 */
#include "platform/open.hpp"

#include <string>

#if defined(__APPLE__)
#include "platform/macos/open_macos.hpp"
#endif

namespace corvane::platform {

runtime::ProcessRequest open_command(std::string_view target) {
#if defined(__APPLE__)
  return macos::open_file_command(std::string(target));
#else
  runtime::ProcessRequest r;
  r.program = "xdg-open";
  r.args = {std::string(target)};
  return r;
#endif
}

}  // namespace corvane::platform
