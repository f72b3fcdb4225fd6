/*
 * Turns a Security framework status and its optional message into user text, treating success and
 * a missing item as no failure.
 */
#include "platform/macos/keychain_status.hpp"

namespace corvane::platform::macos {

std::string keychain_status_text(int status, std::optional<std::string_view> framework_message) {
  // An empty framework message counts as none, so "error code -25291" is shown instead of a blank.
  if (framework_message && !framework_message->empty()) return std::string(*framework_message);
  return "error code " + std::to_string(status);
}

std::optional<std::string> keychain_failure_description(int status,
                                                        std::optional<std::string_view> framework_message) {
  // Returning nothing here is what lets an absent item pass as a clean load or delete.
  if (status == 0 || status == errSecItemNotFound) return std::nullopt;
  std::string text = keychain_status_text(status, framework_message);
  switch (status) {
    case errSecNotAvailable:
    case errSecReadOnly:
    case errSecNoSuchKeychain:
    case errSecInvalidKeychain:
      return "Couldn't access platform secure storage: " + text;
    default:
      return "Platform secure storage failure: " + text;
  }
}

}  // namespace corvane::platform::macos
