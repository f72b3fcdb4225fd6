/*
 * Builds the osascript command that reruns a program as administrator, quoting its path for the
 * shell and then escaping it for an AppleScript string.
 */
#include "platform/macos/elevation_macos.hpp"

#include "text/utf8.hpp"

namespace corvane::platform::macos {

std::string quote_for_script(std::string_view path) {
  std::string shell;
  for (char c : path) {
    if (c == '\'')
      shell += "'\\''";
    else
      shell += c;
  }
  // Example: it's becomes it'\''s for the shell, then it'\\''s in the AppleScript literal.
  std::string script;
  for (char c : shell) {
    if (c == '\\' || c == '"') script += '\\';
    script += c;
  }
  return script;
}

std::string elevation_script(std::string_view executable_path) {
  return "do shell script \"'" + quote_for_script(text::lossy_utf8(executable_path)) +
         "'\" with administrator privileges";
}

std::vector<std::string> elevation_command(std::string_view executable_path) {
  return {"osascript", "-e", elevation_script(executable_path)};
}

}  // namespace corvane::platform::macos
