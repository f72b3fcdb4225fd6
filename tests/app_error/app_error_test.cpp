// AppError messages, its JSON form, and how it is made from a library's error.
#include <gtest/gtest.h>

#include "app_error/app_error.hpp"

using namespace corvane::errors;

// Every AppError factory's message, and formatting through fmt gives the same text as message().
TEST(AppErrorText, MessagesOfEveryVariant) {
  struct Case {
    AppError e;
    const char* message;
  };
  // other passes its text through untouched, empty, padded or quoted; a prefixed variant with
  // empty detail keeps the prefix and its trailing space.
  const Case cases[] = {
      {AppError::auth("Not logged in"), "Authentication failed: Not logged in"},
      {AppError::network("x"), "Network error: x"},
      {AppError::tunnel("Failed to create TUN device: busy"), "Tunnel error: Failed to create TUN device: busy"},
      {AppError::keychain(""), "Keychain error: "},
      {AppError::already_connected(), "Already connected"},
      {AppError::not_connected(), "Not connected"},
      {AppError::config("Invalid bonding mode"), "Config error: Invalid bonding mode"},
      {AppError::unauthorized(), "Session expired"},
      {AppError::other(""), ""},
      {AppError::other("  padded \"as is\"\n"), "  padded \"as is\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(fmt::format("{}", c.e), c.message);
  }
  // is_unauthorized follows the variant, not the text: an auth error reading "Session expired" is
  // not one.
  EXPECT_TRUE(AppError::unauthorized().is_unauthorized());
  EXPECT_FALSE(AppError::auth("Session expired").is_unauthorized());
}

TEST(AppErrorText, SerialisedAsOneJsonString) {
  // The whole error becomes a single JSON string, with quote, backslash and newline escaped.
  EXPECT_EQ(corvane::json::to_json(AppError::other("")), R"("")");
  EXPECT_EQ(corvane::json::to_json(AppError::not_connected()), R"("Not connected")");
  EXPECT_EQ(corvane::json::to_json(AppError::other("a\"b\\c\nd")), R"("a\"b\\c\nd")");
}

// The page's error made from a library's: the code picks the fixed text, the message and its
// causes are the detail, and the refused mark survives.
TEST(AppErrorText, MadeFromTheLibraryError) {
  using corvane::Error;
  struct Case {
    Error e;
    const char* message;
  };
  // The code chooses the fixed prefix; unauthorized drops its detail, and io or other codes add no
  // prefix.
  const Case cases[] = {
      {Error(Error::Code::auth, "Not logged in"), "Authentication failed: Not logged in"},
      {Error(Error::Code::network, "timed out"), "Network error: timed out"},
      {Error(Error::Code::tunnel, "busy"), "Tunnel error: busy"},
      {Error(Error::Code::keychain, "locked"), "Keychain error: locked"},
      {Error(Error::Code::config, "Invalid bonding mode"), "Config error: Invalid bonding mode"},
      {Error(Error::Code::unauthorized, "401"), "Session expired"},
      {Error(Error::Code::already_connected, ""), "Already connected"},
      {Error(Error::Code::not_connected, ""), "Not connected"},
      {Error(Error::Code::io, "write x: No space left on device (os error 28)"),
       "write x: No space left on device (os error 28)"},
      {Error(Error::Code::io, "read list").wrap("enable", Error::Code::other), "enable: read list"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppError::from(c.e).message(), c.message);
  // The refused mark on the library error carries into the AppError.
  EXPECT_TRUE(AppError::from(Error(Error::Code::auth, "x").mark_refused()).refused());
  EXPECT_FALSE(AppError::from(Error(Error::Code::auth, "x")).refused());
}
