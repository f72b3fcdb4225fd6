// AppError messages, its JSON form, and how HTTP-client failures read.
#include <gtest/gtest.h>

#include "errors/http.hpp"

using namespace corvane::errors;

// The expected texts are exact. Each variant except other adds its own prefix, and other passes
// its text through unchanged, so an empty string, surrounding spaces, quotes and a trailing
// newline all survive.
TEST(AppErrorText, MessagesOfEveryVariant) {
  struct Case {
    AppError e;
    const char* message;
  };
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
    // Formatting through fmt must give the same text as message(), so anything printed with "{}"
    // reads like the message.
    EXPECT_EQ(fmt::format("{}", c.e), c.message);
  }
  EXPECT_TRUE(AppError::unauthorized().is_unauthorized());
  // is_unauthorized follows the variant and not the text: an auth error whose text is "Session
  // expired" still answers false.
  EXPECT_FALSE(AppError::auth("Session expired").is_unauthorized());
}

TEST(AppErrorText, SerialisedAsOneJsonString) {
  // The JSON form is the message as a single JSON string: an empty message gives two quote marks.
  EXPECT_EQ(corvane::json::to_json(AppError::other("")), R"("")");
  EXPECT_EQ(corvane::json::to_json(AppError::not_connected()), R"("Not connected")");
  // Quotes, backslashes and newlines inside the message come out escaped.
  EXPECT_EQ(corvane::json::to_json(AppError::other("a\"b\\c\nd")), R"("a\"b\\c\nd")");
}

TEST(HttpFailures, EachKindReadsAsTheClientDescribesIt) {
  const std::string url = "https://backend.test/auth/v1/token?grant_type=password";
  struct Case {
    HttpFailure kind;
    const char* phrase;
  };
  const Case cases[] = {
      {HttpFailure::Request, "error sending request"},     {HttpFailure::Body, "request or response body error"},
      {HttpFailure::Redirect, "error following redirect"}, {HttpFailure::Decode, "error decoding response body"},
      {HttpFailure::Builder, "builder error"},
  };
  for (const auto& c : cases) {
    auto e = network_error(c.kind, url);
    EXPECT_EQ(e.kind(), AppError::Kind::Network);
    // The URL is appended as " for url (...)" after the client's phrase.
    EXPECT_EQ(e.message(), std::string("Network error: ") + c.phrase + " for url (" + url + ")");
  }
  // With an empty URL the " for url (...)" part is left off.
  EXPECT_EQ(network_error(HttpFailure::Upgrade, "").message(), "Network error: error upgrading connection");
}
