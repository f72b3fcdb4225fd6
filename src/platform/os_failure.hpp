#pragma once
// A failed system call as an Error whose message is the system's text alone ("Not a directory
// (os error 20)"), for the messages that name no step before it.
#include <string>

#include "errors/error.hpp"
#include "errors/os_error.hpp"

namespace corvane::platform {

inline Error os_failure(int err, Error::Code code = Error::Code::io) {
  return Error(code, errors::os_error_text(err)).with_errno(err);
}

}  // namespace corvane::platform
