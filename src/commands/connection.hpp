#pragma once
// What connect needs apart from the command itself: reading the backend's tunnel
// configuration, the server summaries in it, and the client's WireGuard key pair. None of this
// does I/O except the key pair's keychain calls.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app_error/app_error.hpp"
#include "commands/managed.hpp"
#include "keychain/keychain.hpp"
#include "state/records.hpp"
#include "wireguard/keys.hpp"

namespace corvane::commands {

// A summary from any JSON value; missing or mistyped members read as the nil UUID, "unknown"
// and "??". Never fails.
state::ServerSummary parse_server_summary(const boost::json::value& value);

// The configuration reply, read and checked.
struct ClientConfig {
  boost::asio::ip::address_v4 assigned_ip;
  std::string public_key_text;  // as received
  wireguard::PublicKey server_public_key{};
  std::string endpoint_text;  // as received
  boost::asio::ip::udp::endpoint endpoint;
  std::vector<std::string> dns;
  json::Uuid session_id;  // a random one when the reply has none that parses
  std::optional<std::string> bonding_session_token;
  std::optional<std::uint16_t> bonding_port;
};

// Reads the members in the order the failures are reported; every failure is
// AppError::Network with the member's message.
std::expected<ClientConfig, errors::AppError> read_client_config(const boost::json::value& reply);

// The ConnectionInfo recorded for a connection made from `reply`.
state::ConnectionInfo connection_info(const ClientConfig& config, const boost::json::value& reply,
                                      bool bonding_requested);

// "host:port" with an IP literal (IPv6 in brackets); names are not resolved.
Result<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

struct WgKeyPair {
  wireguard::SecretKey private_key;
  std::string public_key_base64;
};

// The key pair kept under "wg_private_key": created (32 random bytes, stored as Base64) on first
// use, then reused. A stored text that does not decode to 32 bytes is an error and is never
// replaced. Blocks: call it on the blocking pool.
std::expected<WgKeyPair, errors::AppError> get_or_create_wg_keypair(const keychain::Keychain& keychain);

// The session heartbeat of one connection, started detached by connect: a first beat at once,
// then one every `heartbeat_interval` while that session is still the recorded connection's.
// No lock is held while a beat is sent.
boost::asio::awaitable<void> heartbeat_loop(Managed m, json::Uuid session);

// What ending the application runs while a tunnel is up ("Quit", closing the window, a
// termination signal): the tunnel comes down with DNS and routes put back, then the backend
// session is ended, so nothing is left pointing into a tunnel that dies with the process. A
// connect still asking the backend brings nothing up afterwards. Nothing when no tunnel is up.
boost::asio::awaitable<void> disconnect_before_exit(Managed m);

// Runs disconnect_before_exit on `executor` and waits for it at most `limit`: ending the
// application never hangs on a stuck tear-down. True when the steps finished in time.
bool run_exit_steps(const Managed& m, const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit);

}  // namespace corvane::commands
