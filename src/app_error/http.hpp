#pragma once
// Turning a failed HTTP exchange into AppError::Network. The detail is the client's one-line
// description of the failure: a kind phrase, then " for url ({url})" when the failure belongs to
// a request with a URL. HTTP statuses are never errors here; callers judge them. The kind is
// the one the HTTP client classified (http::Error::failure).
#include <string>
#include <string_view>

#include "app_error/app_error.hpp"
#include "http/http.hpp"

namespace corvane::errors {

using HttpFailure = http::Failure;

std::string_view http_failure_phrase(HttpFailure kind);

// "{phrase}" or "{phrase} for url ({url})" when url is not empty.
std::string http_failure_description(HttpFailure kind, std::string_view url);

// AppError::Network("{phrase} for url ({url})").
AppError network_error(HttpFailure kind, std::string_view url);

}  // namespace corvane::errors
