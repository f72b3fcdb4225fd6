/*
 * Builds an xdg-open request that opens the given target with the desktop's default handler.
 */
#include "platform/open.hpp"

#include <string>

namespace corvane::platform {

runtime::ProcessRequest open_command(std::string_view target) {
  runtime::ProcessRequest r;
  r.program = "xdg-open";
  r.args = {std::string(target)};
  return r;
}

}  // namespace corvane::platform
