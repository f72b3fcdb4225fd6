#pragma once
// Text a program printed, or a path, made safe to show: output of child processes and paths are
// bytes, the messages built from them are UTF-8.
#include <string>
#include <string_view>

namespace corvane::platform {

// The bytes as text, every byte sequence that is not valid UTF-8 replaced with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace corvane::platform
