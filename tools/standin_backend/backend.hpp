#pragma once
// A local stand-in for the hosted backend, the update service and the two IP-geolocation
// services, speaking their REST contracts: authentication (password, sign-up, rotating
// single-use refresh tokens, PKCE authorize and code exchange, user lookup), the relay_servers,
// subscriptions, plans and user_sessions tables, the generate-client-config function, the update
// check with its download, and "/json/" (primary) and "/fallback/json/" (fallback).
//
// Tests run it in-process on 127.0.0.1 port 0; `make demo` runs the standin_backend program.
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin_backend/http_server.hpp"

namespace corvane::standin {

struct TunnelSettings {
  std::string server_public_key = "hEgXOdCzk7BDeOYBPbxeWBZRUTI06nXOXBSkGahiqV0=";
  std::string endpoint = "127.0.0.1:51820";
  std::string assigned_ip = "10.8.0.2";
  std::string dns = "1.1.1.1, 8.8.8.8";
  std::uint16_t bonding_port = 51830;
};

struct UpdateSettings {
  std::string latest_version = "0.1.4";
  std::string release_notes = "Faster connects and a fresh map.";
  std::string file_name = "corvane_0.1.4_amd64.deb";
  std::uint64_t payload_size = 256 * 1024;  // bytes of the generated download
  bool chunked = false;                     // Transfer-Encoding chunked (no Content-Length)
  std::size_t piece_size = 64 * 1024;       // written in pieces of this size ...
  std::chrono::milliseconds piece_delay{0}; // ... this far apart
};

struct GeoSettings {
  double latitude = 52.52;
  double longitude = 13.405;
  std::string city = "Berlin";
  std::string country_code = "DE";
};

struct StandinConfig {
  std::string anon_key = "standin-anon-key";
  struct User {
    std::string email;
    std::string password;
    std::string id;  // UUID text; generated when empty
  };
  std::vector<User> users{{"demo@corvane.test", "demo-password", "6f1c2e9a-3b1d-4c55-9a43-0d2b8e5f7a10"}};
  // The user the PKCE authorize step signs in (there is no provider here): by e-mail, or the
  // first user when empty.
  std::string oauth_email;
  bool signup_returns_session = true;  // false: the reply is the bare user (confirmation needed)
  std::chrono::seconds access_token_ttl{3600};
  boost::json::array servers;  // relay_servers rows; a built-in set when empty
  boost::json::array plans;    // plans rows; a built-in "free" and "pro" when empty
  // subscriptions rows: {"user_id", "id", "status", "billing_interval", "current_period_end",
  // "cancel_at_period_end", "plan_slug"}
  boost::json::array subscriptions;
  TunnelSettings tunnel;
  UpdateSettings update;
  GeoSettings geo;

  // Reads a JSON configuration file's object over the defaults.
  static std::expected<StandinConfig, std::string> from_json(const boost::json::value& v);
  static std::expected<StandinConfig, std::string> from_file(const std::string& path);
};

class StandinBackend {
 public:
  explicit StandinBackend(StandinConfig config = {});
  ~StandinBackend();

  // In-process: serve on a thread of its own. Returns the port.
  std::expected<std::uint16_t, std::string> start(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  void stop();
  std::string base_url() const { return server_.base_url(); }
  std::uint16_t port() const { return server_.port(); }

  HttpServer& server() { return server_; }
  const StandinConfig& config() const { return config_; }

  // Test helpers.
  struct Tokens {
    std::string access_token;
    std::string refresh_token;
    std::string user_id;
  };
  // Signs the user in as the password grant would.
  std::optional<Tokens> issue_tokens(const std::string& email);
  void expire_access_token(const std::string& access_token);
  // The user_sessions rows (id -> row).
  std::map<std::string, boost::json::object> sessions() const;
  void set_subscriptions(boost::json::array rows);
  void set_plans(boost::json::array rows);
  void set_servers(boost::json::array rows);
  void set_tunnel(TunnelSettings t);
  void set_update(UpdateSettings u);

 private:
  struct AccessToken {
    std::string user_id;
    std::chrono::steady_clock::time_point expires;
  };
  struct FlowState {
    std::string user_id;
    std::string challenge;
  };

  void install_routes();
  Tokens issue_locked(const std::string& user_id);
  const StandinConfig::User* user_by_id_locked(const std::string& id) const;
  // The user of a valid "Authorization: Bearer" header, or none.
  std::optional<std::string> bearer_user(const RecordedRequest& req);

  Reply token(const RecordedRequest& req);
  Reply signup(const RecordedRequest& req);
  Reply authorize(const RecordedRequest& req);
  Reply user(const RecordedRequest& req);
  Reply relay_servers(const RecordedRequest& req);
  Reply subscriptions(const RecordedRequest& req);
  Reply plans(const RecordedRequest& req);
  Reply user_sessions(const RecordedRequest& req);
  Reply client_config(const RecordedRequest& req);
  Reply update_check(const RecordedRequest& req);
  Reply update_download(const RecordedRequest& req);
  Reply geo_primary(const RecordedRequest& req);
  Reply geo_fallback(const RecordedRequest& req);

  mutable std::mutex m_;
  StandinConfig config_;
  std::map<std::string, AccessToken> access_tokens_;
  std::map<std::string, std::string> refresh_tokens_;  // live token -> user id
  std::map<std::string, FlowState> flows_;              // auth code -> flow
  std::map<std::string, boost::json::object> sessions_;
  HttpServer server_;
};

// Base64url of SHA-256(verifier), no padding: the S256 code challenge.
std::string s256_challenge(std::string_view verifier);

}  // namespace corvane::standin
