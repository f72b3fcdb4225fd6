#pragma once
// Answers a RecordingProcessRunner gives for a command: an exit with this status and standard
// error, or a program that is not installed.
#include <string>
#include <utility>

#include "runtime/process.hpp"

namespace corvane::testing {

inline runtime::ProcessResult exited(int code, std::string err = {}) {
  runtime::ProcessOutput out;
  out.exit_code = code;
  out.err = std::move(err);
  return out;
}

inline runtime::ProcessResult not_found() {
  return std::unexpected(Error(Error::Code::not_found, "not found"));
}

}  // namespace corvane::testing
