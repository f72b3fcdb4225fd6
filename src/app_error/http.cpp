/*
 * Composes the detail of a network error from the failure kind the HTTP client classified and the
 * request URL.
 */
#include "app_error/http.hpp"

namespace corvane::errors {

std::string_view http_failure_phrase(HttpFailure kind) {
  switch (kind) {
    case HttpFailure::Builder: return "builder error";
    case HttpFailure::Request: return "error sending request";
    case HttpFailure::Redirect: return "error following redirect";
    case HttpFailure::Body: return "request or response body error";
    case HttpFailure::Decode: return "error decoding response body";
    case HttpFailure::Upgrade: return "error upgrading connection";
  }
  // This is reached only for a value outside the enumerators, which gets the generic sending
  // phrase.
  return "error sending request";
}

std::string http_failure_description(HttpFailure kind, std::string_view url) {
  std::string out(http_failure_phrase(kind));
  // For example, Decode with url "u" gives "error decoding response body for url (u)", while an
  // empty url leaves the phrase alone.
  if (!url.empty()) {
    out += " for url (";
    out += url;
    out += ')';
  }
  return out;
}

AppError network_error(HttpFailure kind, std::string_view url) {
  return AppError::network(http_failure_description(kind, url));
}

}  // namespace corvane::errors
