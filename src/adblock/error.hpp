#pragma once
// How the ad blocker reports a failure: a corvane::Error whose cause chain names each step that
// failed beneath it (Error::wrap adds a step). The commands show the outermost message ("Failed
// to start adblock: {}" holds message()); the logs show describe(), the whole chain.
#include <system_error>

#include "errors/error.hpp"

namespace corvane::adblock {

// A failure of a std::filesystem call, in the library's own words ("Permission denied", no
// number), with the errno behind it.
inline Error filesystem_error(const std::error_code& ec) {
  return Error(Error::Code::io, ec.message()).with_errno(ec.value());
}

}  // namespace corvane::adblock
