#pragma once
// The records shared by the subsystems, with their JSON forms (see json/codec.hpp for the
// reading and writing rules). Every record owns its texts, lists and nested records.
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "json/time.hpp"
#include "json/uuid.hpp"

namespace corvane::state {

using json::Uuid;
using json::UtcTime;

// ---- Servers, account and plan ----

struct RelayServer {
  Uuid id;
  std::string hostname;
  std::string region;
  std::string city;
  std::string country_code;
  std::string public_ip;
  std::int32_t wireguard_port = 0;
  std::int32_t quic_port = 0;
  std::int32_t current_clients = 0;
  std::int32_t max_clients = 0;
  std::string status;  // "online" or "degraded" in the backend's list
  double latitude = 0;
  double longitude = 0;
  bool operator==(const RelayServer&) const = default;
};
CORVANE_JSON_RECORD(RelayServer, (id, hostname, region, city, country_code, public_ip,
                                  wireguard_port, quic_port, current_clients, max_clients, status,
                                  latitude, longitude))

struct ServerLatency {
  Uuid server_id;
  std::uint64_t latency_ms = 0;
  bool operator==(const ServerLatency&) const = default;
};
CORVANE_JSON_RECORD(ServerLatency, (server_id, latency_ms))

struct UserProfile {
  Uuid id;
  std::string email;
  bool operator==(const UserProfile&) const = default;
};
CORVANE_JSON_RECORD(UserProfile, (id, email))

struct Plan {
  Uuid id;
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  double price_monthly = 0;
  double price_yearly = 0;
  boost::json::value features;  // kept exactly as received (null included)
  std::int32_t max_devices = 0;
  std::optional<std::int32_t> bandwidth_limit_gb;
  std::string server_access;
  bool operator==(const Plan&) const = default;
};
CORVANE_JSON_RECORD(Plan, (id, name, slug, description, price_monthly, price_yearly, features,
                           max_devices, bandwidth_limit_gb, server_access))

struct Subscription {
  Uuid id;  // nil for a subscription made from a plan alone
  Plan plan;
  std::string status;
  std::string billing_interval;
  std::optional<std::string> current_period_end;  // the service's text, unchanged
  bool cancel_at_period_end = false;
  bool operator==(const Subscription&) const = default;
};
CORVANE_JSON_RECORD(Subscription, (id, plan, status, billing_interval, current_period_end,
                                   cancel_at_period_end))

// ---- A connection ----

// What the page is told about the connection. AppState stores only Disconnected, Connecting
// and Connected; Disconnecting and Error are sent to the page and never stored.
class ConnectionState {
 public:
  enum class Kind : std::uint8_t { Disconnected, Connecting, Connected, Disconnecting, Reconnecting, Error };

  ConnectionState() = default;
  static ConnectionState disconnected() { return ConnectionState(Kind::Disconnected); }
  static ConnectionState connecting() { return ConnectionState(Kind::Connecting); }
  static ConnectionState connected() { return ConnectionState(Kind::Connected); }
  static ConnectionState disconnecting() { return ConnectionState(Kind::Disconnecting); }
  static ConnectionState reconnecting() { return ConnectionState(Kind::Reconnecting); }
  static ConnectionState error(std::string message) {
    ConnectionState s(Kind::Error);
    s.message_ = std::move(message);
    return s;
  }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  const std::string& message() const { return message_; }  // Error only
  bool operator==(const ConnectionState&) const = default;

 private:
  explicit ConnectionState(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Disconnected;
  std::string message_;
};

struct ServerSummary {
  Uuid id;
  std::string hostname;
  std::string city;  // city before region, unlike RelayServer
  std::string region;
  std::string country_code;
  bool operator==(const ServerSummary&) const = default;
};
CORVANE_JSON_RECORD(ServerSummary, (id, hostname, city, region, country_code))

struct ConnectionInfo {
  Uuid session_id;
  std::string assigned_ip;
  std::string server_public_key;
  std::string endpoint;
  ServerSummary entry_server;
  ServerSummary exit_server;
  std::vector<Uuid> relay_path;
  std::vector<std::string> dns;
  bool bonding_enabled = false;
  std::optional<std::string> bonding_session_token;
  bool operator==(const ConnectionInfo&) const = default;
};
CORVANE_JSON_RECORD(ConnectionInfo, (session_id, assigned_ip, server_public_key, endpoint,
                                     entry_server, exit_server, relay_path, dns, bonding_enabled,
                                     bonding_session_token))

struct ConnectionStats {
  std::uint64_t bytes_tx = 0;
  std::uint64_t bytes_rx = 0;
  std::uint64_t duration_secs = 0;
  std::optional<UtcTime> connected_since;  // written as RFC 3339 with "Z"
  bool operator==(const ConnectionStats&) const = default;
};
CORVANE_JSON_RECORD(ConnectionStats, (bytes_tx, bytes_rx, duration_secs, connected_since))

// The reply of get_connection_status: the state, and while a connection is recorded its
// record; the tunnel's figures only while connected.
struct ConnectionStatus {
  ConnectionState state;
  std::optional<ConnectionInfo> info;
  std::optional<ConnectionStats> stats;
  bool operator==(const ConnectionStatus&) const = default;
};
CORVANE_JSON_RECORD(ConnectionStatus, (state, info, stats))

// ---- Preferences and recents (kept in files by corvane::preferences) ----

struct AppPreferences {
  bool auto_connect_on_launch = false;
  bool launch_on_startup = false;
  bool kill_switch_enabled = false;
  bool notifications_enabled = true;
  std::optional<std::string> custom_dns;
  bool minimize_to_tray_on_close = true;
  std::string bonding_mode = "None";  // "None" means no bonding; else "Speed", "Redundant", "Quality"
  std::string theme = "system";

  static AppPreferences defaults() { return AppPreferences{}; }
  bool operator==(const AppPreferences&) const = default;
};
CORVANE_JSON_RECORD(AppPreferences, (auto_connect_on_launch, launch_on_startup, kill_switch_enabled,
                                     notifications_enabled, custom_dns, minimize_to_tray_on_close,
                                     bonding_mode, theme))
CORVANE_JSON_DEFAULTS(AppPreferences)

struct RecentConnection {
  Uuid server_id;
  std::string city;
  std::string country_code;
  std::string connected_at;  // as the page wrote it
  bool operator==(const RecentConnection&) const = default;
};
CORVANE_JSON_RECORD(RecentConnection, (server_id, city, country_code, connected_at))

}  // namespace corvane::state

// ConnectionState: "disconnected", "connecting", "connected", "disconnecting", "reconnecting",
// or {"error":{"message":"..."}}.
namespace corvane::json {
class SchemaDefs;
}

template <>
struct corvane::json::Codec<corvane::state::ConnectionState> {
  static boost::json::value write(const corvane::state::ConnectionState& s);
  static corvane::Result<corvane::state::ConnectionState> read(const Node& n);
  static boost::json::value schema(SchemaDefs& defs);
};
