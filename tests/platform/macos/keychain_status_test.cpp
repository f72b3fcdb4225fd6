// The macOS keychain status texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/macos/keychain_status.hpp"

TEST(MacosKeychainStatus, DescriptionsByStatusCode) {
  using namespace corvane::platform::macos;
  struct Case {
    int status;
    std::optional<std::string_view> framework;
    std::optional<std::string> description;
  };
  // Status 0 gives no description. A non-empty framework text is used, otherwise "error code N".
  // -25291, -25292, -25294 and -25295 take the "Couldn't access" prefix, while -25293, -128 and
  // -25299 take "failure". -25300 gives no description even with text.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt},
      {-25300, "The specified item could not be found in the keychain.", std::nullopt},
      {-25291, std::nullopt, "Couldn't access platform secure storage: error code -25291"},
      {-25292, "This keychain cannot be modified.", "Couldn't access platform secure storage: This keychain cannot be modified."},
      {-25294, std::nullopt, "Couldn't access platform secure storage: error code -25294"},
      {-25295, std::nullopt, "Couldn't access platform secure storage: error code -25295"},
      {-25293, "The user name or passphrase you entered is not correct.",
       "Platform secure storage failure: The user name or passphrase you entered is not correct."},
      {-128, std::nullopt, "Platform secure storage failure: error code -128"},
      {-25299, "", "Platform secure storage failure: error code -25299"},
  };
  for (const auto& c : cases) EXPECT_EQ(keychain_failure_description(c.status, c.framework), c.description) << c.status;
}
