#pragma once
// How a libcurl result code reads as an http::Failure. The client fills FailureDetail::failure
// with it; nothing outside the client needs libcurl's codes.
#include "http/http.hpp"

namespace corvane::http {

// `code` is a CURLcode; `response_started`: whether a status line had arrived.
Failure classify_curl_failure(int code, bool response_started);

}  // namespace corvane::http
