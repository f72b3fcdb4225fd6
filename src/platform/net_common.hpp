#pragma once
// Helpers shared by the route and DNS backends (internal to them).
#include "platform/network.hpp"
#include "runtime/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform::detail {

runtime::ProcessRequest make_request(std::string program, std::vector<std::string> args);

// Runs a command with the configured time limit. The error is the reason the command did not
// run to its end: the runner's when it could not start, `other` when it was killed at the time
// limit; a non-zero exit is not an error here.
boost::asio::awaitable<runtime::ProcessResult> run_command(
    runtime::ProcessRunner& runner, runtime::ProcessRequest request,
    std::chrono::milliseconds timeout);

// A route change: the tool must run to its end (else the error); what it answers about the
// route itself ("exists", "missing") is only logged at debug under `log_target`.
boost::asio::awaitable<NetResult> apply_route_command(
    runtime::ProcessRunner& runner, runtime::ProcessRequest request,
    std::chrono::milliseconds timeout, std::string_view log_target);

// Standard error as text (text::lossy_utf8), trailing line ends removed.
std::string output_text(std::string_view bytes);

// The tunnel record's file (see TunnelRecord). Blocking: run through runtime::run_blocking.
// Saved whole or not at all; reading yields nothing when there is no record, an error when
// the file is not a record this code wrote (a value that is no address or no device name:
// invalid_input). A file that cannot be written, read or removed is `io` with its errno.
Result<void> save_tunnel_record(const std::filesystem::path& path, const TunnelRecord& record);
Result<std::optional<TunnelRecord>> load_tunnel_record(const std::filesystem::path& path);
Result<void> remove_tunnel_record(const std::filesystem::path& path);

// The same from the backends' coroutines; failures are logged under `log_target`, not fatal.
// record_routes runs before the first route changes, so a crash at any point after it leaves
// a record of what may have been added.
boost::asio::awaitable<void> record_routes(const std::filesystem::path& path, std::optional<boost::asio::ip::address_v4> server,
                                           const DefaultRoute& previous, std::string_view log_target);
boost::asio::awaitable<void> forget_routes(const std::filesystem::path& path, std::string_view log_target);
// The record a run that ended while connected left; none when there is none or it is unreadable.
boost::asio::awaitable<std::optional<TunnelRecord>> stale_record(const std::filesystem::path& path, std::string_view log_target);

// Splits at '\n' and drops a '\r' that ends a line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace corvane::platform::detail

