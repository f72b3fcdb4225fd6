#pragma once
// Helpers shared by the route and DNS backends (internal to them).
#include "runtime/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::detail {

runtime::ProcessRequest make_request(std::string program, std::vector<std::string> args);

// Runs a command with the configured time limit. The error is the reason the command did not
// run to its end (could not start, or was killed at the time limit); a non-zero exit is not an
// error here.
boost::asio::awaitable<std::expected<runtime::ProcessOutput, std::string>> run_command(
    runtime::ProcessRunner& runner, runtime::ProcessRequest request,
    std::chrono::milliseconds timeout);

// A route change: the tool must run to its end (else the error); what it answers about the
// route itself ("exists", "missing") is only logged at debug under `log_target`.
boost::asio::awaitable<std::expected<void, std::string>> apply_route_command(
    runtime::ProcessRunner& runner, runtime::ProcessRequest request,
    std::chrono::milliseconds timeout, std::string_view log_target);

// Standard error as text, invalid UTF-8 replaced by U+FFFD, trailing line end removed.
std::string output_text(std::string_view bytes);

// Splits at '\n' and drops a '\r' that ends a line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace corvane::platform::detail

