#pragma once
// How the Security framework's status codes read to the user. Pure, so it is built and tested
// on every platform; the framework calls themselves live in the macOS keychain backend.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform::macos {

inline constexpr int errSecItemNotFound = -25300;
inline constexpr int errSecNoSuchKeychain = -25294;
inline constexpr int errSecInvalidKeychain = -25295;
inline constexpr int errSecNotAvailable = -25291;
inline constexpr int errSecReadOnly = -25292;

// The framework's message for the status, or "error code {status}" when it has none.
std::string keychain_status_text(int status, std::optional<std::string_view> framework_message);

// The description of a failed keychain call: none for 0 and for "item not found" (absent to a
// load, success to a delete); "Couldn't access platform secure storage: {}" for the four
// unavailable-keychain codes; "Platform secure storage failure: {}" for any other status.
std::optional<std::string> keychain_failure_description(int status,
                                                        std::optional<std::string_view> framework_message);

}  // namespace corvane::platform::macos
