#pragma once
// A failed system call as an Error whose message is the system's text alone ("Not a directory
// (os error 20)"), for the messages that name no step before it.
#include <string>
#include <utility>

#include "errors/error.hpp"
#include "errors/os_error.hpp"

namespace corvane::platform {

inline Error os_failure(int err, Error::Code code = Error::Code::io) {
  return Error(code, errors::os_error_text(err)).with_errno(err);
}

// `inner` reported as the step `what` failing: "{what}: {inner}", with inner's code and errno
// on the outer error too, for callers that look no deeper.
inline Error step_failure(std::string what, Error inner) {
  const Error::Code code = inner.code();
  const int err = inner.os_errno();
  return Error(code, std::move(what)).with_errno(err).caused_by(std::move(inner));
}

}  // namespace corvane::platform
