#pragma once
// How the ad blocker reports a failure: a corvane::Error whose cause chain names each step that
// failed beneath it. The commands show the outermost message ("Failed to start adblock: {}" holds
// message()); the logs show describe(), the whole chain.
#include <string>
#include <system_error>
#include <utility>

#include "errors/error.hpp"

namespace corvane::adblock {

// `inner` reported as the failure of the step `outer`. The code and the errno stay the cause's,
// so a caller can branch on the outermost error alone.
inline Error context(Error inner, std::string outer) {
  const Error::Code code = inner.code();
  const int err = inner.os_errno();
  return Error(code, std::move(outer)).with_errno(err).caused_by(std::move(inner));
}

// A neighbouring library's failure as an Error, whether it reports a text, a system error code
// or already an Error. A text keeps its words as the message; a system error code becomes
// "{description} (os error {n})" with its errno.
inline Error as_error(std::string text, Error::Code code = Error::Code::other) { return Error(code, std::move(text)); }
inline Error as_error(const std::error_code& ec, Error::Code code = Error::Code::io) {
  return Error::from_error_code(ec, "", code);
}
inline Error as_error(Error e, Error::Code = Error::Code::other) { return e; }

// A failure of a std::filesystem call, in the library's own words ("Permission denied", no
// number), with the errno behind it.
inline Error filesystem_error(const std::error_code& ec) {
  return Error(Error::Code::io, ec.message()).with_errno(ec.value());
}

}  // namespace corvane::adblock
