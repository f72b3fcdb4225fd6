#pragma once
// The hosted backend's client: authentication under /auth/v1/, the tables under /rest/v1/ and
// the generate-client-config function under /functions/v1/.
//
// Every request carries the public API key in `apikey`; requests for a signed-in user add
// "Authorization: Bearer {token}". Redirects are never followed, so neither header can be
// replayed to another host, and neither value ever appears in a URL or a log line.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "http/http.hpp"
#include "json/codec.hpp"
#include "json/time.hpp"
#include "json/uuid.hpp"
#include "runtime/clock.hpp"
#include "state/records.hpp"

namespace corvane::supabase {

// Failures carry the code of the page's text they end in: auth (sign-in, sign-up, refresh and
// the user lookup), network (the other requests and an unreachable backend), unauthorized (an
// expired session: refresh once, retry once). Where the backend itself turned the request
// down, the error is marked refused().
using corvane::Result;

struct AuthUser {
  json::Uuid id;
  std::string email;
  bool operator==(const AuthUser&) const = default;
};

struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  AuthUser user;
  bool operator==(const AuthResponse&) const = default;
};

struct RefreshResponse {
  std::string access_token;
  std::string refresh_token;
  bool operator==(const RefreshResponse&) const = default;
};

struct LoginRequest {
  std::string email;
  std::string password;
};

struct RefreshRequest {
  std::string refresh_token;
};

struct PkceExchangeRequest {
  std::string grant_type = "pkce";
  std::string auth_code;
  std::string code_verifier;
};

// What the browser sign-in needs: the address to open, and the pair to keep until the
// callback comes back.
struct PkceTriple {
  std::string url;
  std::string challenge;  // 43 characters, base64url without padding
  std::string verifier;   // 64 characters from the RFC 3986 unreserved set
};

inline constexpr const char* OAUTH_REDIRECT_URL = "corvane://auth/callback";

class SupabaseClient {
 public:
  struct Options {
    std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // The clock for the heartbeat and termination bodies (tests pin it); null: the machine's.
    std::shared_ptr<const runtime::Clock> clock;
  };

  SupabaseClient(std::string base_url, std::string anon_key);
  SupabaseClient(std::string base_url, std::string anon_key, Options options);

  // The client the start-up code shares: settings::backend_url() and backend_anon_key().
  static std::shared_ptr<SupabaseClient> from_settings();

  // ---- Authentication ----
  Result<PkceTriple> generate_pkce_oauth_url(std::string_view provider) const;
  boost::asio::awaitable<Result<AuthResponse>> login(std::string email, std::string password) const;
  boost::asio::awaitable<Result<AuthResponse>> signup(std::string email, std::string password) const;
  boost::asio::awaitable<Result<AuthResponse>> exchange_pkce_code(std::string auth_code,
                                                                  std::string code_verifier) const;
  boost::asio::awaitable<Result<RefreshResponse>> refresh_token(std::string refresh_token) const;
  boost::asio::awaitable<Result<AuthUser>> get_user(std::string access_token) const;

  // ---- Servers, subscription and plan ----
  boost::asio::awaitable<Result<std::vector<state::RelayServer>>> fetch_servers(std::string access_token) const;
  boost::asio::awaitable<Result<state::Subscription>> fetch_subscription(std::string access_token,
                                                                         json::Uuid user_id) const;

  // ---- Sessions and the tunnel configuration ----
  boost::asio::awaitable<Result<boost::json::value>> generate_client_config(
      std::string access_token, std::string client_public_key, std::optional<json::Uuid> entry_server_id,
      std::optional<json::Uuid> exit_server_id, std::optional<std::string> bonding_mode) const;
  boost::asio::awaitable<Result<void>> session_heartbeat(std::string access_token, json::Uuid session_id) const;
  boost::asio::awaitable<Result<void>> terminate_session(std::string access_token, json::Uuid session_id) const;

  // Lent to requests that do not go to the backend (the location lookup): same time-outs,
  // none of the backend's headers.
  const http::Client& http() const { return http_; }

  // base URL + path, with exactly one slash between them.
  std::string url_for(std::string_view path_and_query) const;
  const std::string& base_url() const { return base_url_; }

 // The reply of one request, for the request files (supabase/internal.hpp).
  struct Outcome;

 private:
  http::Request request(std::string method, std::string_view path_and_query, const std::string* bearer,
                        std::optional<std::string> body) const;
  boost::asio::awaitable<Result<Outcome>> send(http::Request req) const;

  std::string base_url_;
  std::string anon_key_;
  http::Client http_;
  std::shared_ptr<const runtime::Clock> clock_;
};

// The built-in plan when the backend has none to offer.
state::Plan builtin_free_plan();
// A subscription made from a plan alone.
state::Subscription subscription_shell(state::Plan plan);

// PKCE (RFC 7636): a fresh verifier, and its S256 challenge.
std::string generate_code_verifier();
std::string code_challenge_s256(std::string_view verifier);

// The body texts of the session requests, for a given instant.
std::string heartbeat_body(json::UtcTime now);
std::string termination_body(json::UtcTime now);

CORVANE_JSON_RECORD(AuthUser, (id, email))
CORVANE_JSON_RECORD(AuthResponse, (access_token, refresh_token, user))
CORVANE_JSON_RECORD(RefreshResponse, (access_token, refresh_token))
CORVANE_JSON_RECORD(LoginRequest, (email, password))
CORVANE_JSON_RECORD(RefreshRequest, (refresh_token))
CORVANE_JSON_RECORD(PkceExchangeRequest, (grant_type, auth_code, code_verifier))

}  // namespace corvane::supabase
