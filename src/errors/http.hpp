#pragma once
// Turning a failed HTTP exchange into AppError::Network. The detail is the client's one-line
// description of the failure: a kind phrase, then " for url ({url})" when the failure belongs to
// a request with a URL. HTTP statuses are never errors here; callers judge them.
#include <curl/curl.h>

#include <string>
#include <string_view>

#include "errors/app_error.hpp"

namespace corvane::errors {

enum class HttpFailure {
  Builder,   // "builder error": the request could not be built (bad URL, unsupported scheme)
  Request,   // "error sending request": nothing usable came back (DNS, connect, TLS, time-out)
  Redirect,  // "error following redirect"
  Body,      // "request or response body error": the exchange broke while a body was moving
  Decode,    // "error decoding response body": the body arrived but could not be decoded
  Upgrade,   // "error upgrading connection"
};

std::string_view http_failure_phrase(HttpFailure kind);

// "{phrase}" or "{phrase} for url ({url})" when url is not empty.
std::string http_failure_description(HttpFailure kind, std::string_view url);

// Which kind a libcurl result is. `response_started` is whether a status line had arrived
// when the transfer failed: a time-out or a broken connection before it means the request
// was never answered, after it the body was cut.
HttpFailure classify_curl_failure(CURLcode code, bool response_started);

// AppError::Network("{phrase} for url ({url})").
AppError network_error(HttpFailure kind, std::string_view url);
AppError network_error_from_curl(CURLcode code, std::string_view url, bool response_started);

}  // namespace corvane::errors
