// AppError messages, its JSON form, and how HTTP-client failures read.
#include <gtest/gtest.h>

#include "errors/http.hpp"

using namespace corvane::errors;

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
    EXPECT_EQ(fmt::format("{}", c.e), c.message);
  }
  EXPECT_TRUE(AppError::unauthorized().is_unauthorized());
  EXPECT_FALSE(AppError::auth("Session expired").is_unauthorized());
}

TEST(AppErrorText, SerialisedAsOneJsonString) {
  EXPECT_EQ(corvane::json::to_json(AppError::other("")), R"("")");
  EXPECT_EQ(corvane::json::to_json(AppError::not_connected()), R"("Not connected")");
  EXPECT_EQ(corvane::json::to_json(AppError::other("a\"b\\c\nd")), R"("a\"b\\c\nd")");
}

TEST(HttpFailures, CurlResultsReadAsTheClientDescribesThem) {
  const std::string url = "https://backend.test/auth/v1/token?grant_type=password";
  struct Case {
    CURLcode code;
    bool response_started;
    const char* phrase;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, false, "error sending request"},
      {CURLE_COULDNT_RESOLVE_HOST, false, "error sending request"},
      {CURLE_SSL_CONNECT_ERROR, false, "error sending request"},
      {CURLE_PEER_FAILED_VERIFICATION, false, "error sending request"},
      {CURLE_OPERATION_TIMEDOUT, false, "error sending request"},
      {CURLE_GOT_NOTHING, false, "error sending request"},
      {CURLE_OPERATION_TIMEDOUT, true, "request or response body error"},
      {CURLE_RECV_ERROR, true, "request or response body error"},
      {CURLE_PARTIAL_FILE, true, "request or response body error"},
      {CURLE_TOO_MANY_REDIRECTS, true, "error following redirect"},
      {CURLE_BAD_CONTENT_ENCODING, true, "error decoding response body"},
      {CURLE_URL_MALFORMAT, false, "builder error"},
      {CURLE_UNSUPPORTED_PROTOCOL, false, "builder error"},
  };
  for (const auto& c : cases) {
    auto e = network_error_from_curl(c.code, url, c.response_started);
    EXPECT_EQ(e.kind(), AppError::Kind::Network);
    EXPECT_EQ(e.message(), std::string("Network error: ") + c.phrase + " for url (" + url + ")")
        << curl_easy_strerror(c.code);
  }
  EXPECT_EQ(network_error(HttpFailure::Upgrade, "").message(), "Network error: error upgrading connection");
}
