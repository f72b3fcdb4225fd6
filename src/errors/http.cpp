/*
 * Maps libcurl result codes to a small set of HTTP failure kinds and formats them as one-line
 * network errors. classify_curl_failure chooses the kind, http_failure_description adds the URL,
 * and network_error wraps the result as AppError::network.
 */
#include "errors/http.hpp"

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
  // This is reached only for a kind value outside the listed enumerators.
  return "error sending request";
}

std::string http_failure_description(HttpFailure kind, std::string_view url) {
  std::string out(http_failure_phrase(kind));
  if (!url.empty()) {
    out += " for url (";
    out += url;
    out += ')';
  }
  return out;
}

HttpFailure classify_curl_failure(CURLcode code, bool response_started) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_FAILED_INIT:
      return HttpFailure::Builder;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailure::Redirect;
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpFailure::Decode;
    case CURLE_READ_ERROR:  // the request body could not be supplied
      return HttpFailure::Body;
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
      return HttpFailure::Body;
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP2:
    case CURLE_ABORTED_BY_CALLBACK:
      // The same code can mean two things; for example, a time-out with no status line yet gives
      // Request, while the same time-out during the body gives Body.
      return response_started ? HttpFailure::Body : HttpFailure::Request;
    default:
      // Every other code, including connect, resolve and TLS failures, counts as a failed request.
      return HttpFailure::Request;
  }
}

AppError network_error(HttpFailure kind, std::string_view url) {
  return AppError::network(http_failure_description(kind, url));
}

AppError network_error_from_curl(CURLcode code, std::string_view url, bool response_started) {
  return network_error(classify_curl_failure(code, response_started), url);
}

}  // namespace corvane::errors
