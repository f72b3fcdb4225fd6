#pragma once
// How the readers of this folder fail: an Error with code invalid_input whose message is the
// reader's text ("missing field `email`", "invalid type: string \"x\", expected u16", ...).
#include <string>

#include "errors/error.hpp"

namespace corvane::json {

inline Error read_error(std::string text) { return Error(Error::Code::invalid_input, std::move(text)); }

}  // namespace corvane::json
