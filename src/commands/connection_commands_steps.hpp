#pragma once
// Inside the commands library: the connection commands, each defined in the file of its job
// (connection_commands_connect.cpp with _bring_up.cpp, _teardown.cpp; status and registration
// in connection_commands.cpp), and the steps they share.
//
// The tunnel manager, AppState and the page's last connection event must agree whatever the
// order in which these commands overlap. Each bring-up and tear-down therefore runs under the
// coordination's lifecycle mutex from the tunnel manager's call until AppState and the event
// are settled. The mutex is never held across a backend request: sessions are terminated after
// it is released, from the session id read under it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app_error/app_error.hpp"
#include "commands/dispatcher.hpp"
#include "commands/managed.hpp"
#include "errors/error.hpp"
#include "json/uuid.hpp"
#include "state/records.hpp"

namespace corvane::commands {

Task<state::ConnectionInfo> connect_command(const Managed& m, std::optional<json::Uuid> entry,
                                            std::optional<json::Uuid> exit);
Task<void> disconnect_command(const Managed& m);
Task<state::ConnectionStatus> connection_status_command(const Managed& m);
// Takes the tunnel down for good, ends the backend session, stops the ad blocker and forgets
// the stored tokens.
Task<void> logout_command(const Managed& m);

// Sends the connection state to the page, when there is one.
void announce(const Managed& m, state::ConnectionState s);

// Whether the tunnel manager is connected (takes its read lock).
asio::awaitable<bool> tunnel_up(const Managed& m);

// The tunnel's outcome as the page words it.
std::expected<void, errors::AppError> page_result(Result<void> r);

struct WgKeyPair;
struct ClientConfig;

// Brings the tunnel up from this device's keys and the backend's configuration and records
// `info`, or settles the failure; all under the lifecycle mutex. Refused when the user signed
// out since `sign_outs` was read. The referenced values belong to the caller, which awaits this
// at once.
asio::awaitable<std::expected<void, errors::AppError>> bring_up(const Managed& m, const WgKeyPair& keys,
                                                                const ClientConfig& config,
                                                                const std::optional<std::string>& bonding,
                                                                const state::ConnectionInfo& info, std::uint64_t sign_outs);

// A connect that failed after announcing "connecting": AppState and the page are left with the
// true state, never "connecting". Called with the lifecycle mutex held.
asio::awaitable<void> settle_failed_connect(const Managed& m, const errors::AppError& error);

// Ends a backend session with the keychain's access token; quietly when the keychain has no
// pair. Runs with no lock held; a failure is logged when `warn`, else dropped.
asio::awaitable<void> terminate_session(const Managed& m, json::Uuid session, bool warn);

}  // namespace corvane::commands
