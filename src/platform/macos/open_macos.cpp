/*
 * Builds the request that passes one file path to macOS `open`, unshelled.
 */
#include "platform/macos/open_macos.hpp"

namespace corvane::platform::macos {

runtime::ProcessRequest open_file_command(const std::string& path) {
  runtime::ProcessRequest r;
  r.program = "open";
  r.args = {path};
  return r;
}

}  // namespace corvane::platform::macos
