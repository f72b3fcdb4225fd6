/*
 * Serves a local copy of the backend's HTTP contract from a StandinConfig, which is either read
 * from JSON laid over the defaults or passed in directly. The constructor fills in missing user
 * ids, falls back to the built-in server and plan rows, and installs every route on the owned
 * HttpServer. Most handlers are member functions reached through a wrapper that first checks the
 * apikey header. Tokens, flows, sessions and config_ are shared between the serving thread and the
 * test helpers, so they are all guarded by m_. Each *_locked helper expects its caller to already
 * hold m_.
 */
#include "standin_backend/backend.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <type_traits>

#include "standin_backend/backend_internal.hpp"

namespace corvane::standin {

namespace json = boost::json;
using namespace detail;

namespace {

// Four relay rows used when the configuration gives none. They share the loopback address, ports
// 51820 and 443, and max_clients 500. They differ in id, region, load, coordinates and status: one
// each of online, degraded and offline, plus a second online row.
json::array builtin_servers() {
  auto row = [](const char* id, const char* host, const char* region, const char* city, const char* cc,
                const char* ip, int clients, const char* status, double lat, double lon) {
    return json::object{{"id", id},
                        {"hostname", host},
                        {"region", region},
                        {"city", city},
                        {"country_code", cc},
                        {"public_ip", ip},
                        {"wireguard_port", 51820},
                        {"quic_port", 443},
                        {"current_clients", clients},
                        {"max_clients", 500},
                        {"status", status},
                        {"latitude", lat},
                        {"longitude", lon}};
  };
  return json::array{
      row("0b6d2f3e-5a41-4c1f-8e7d-3f2a1b0c9d01", "fra-1.relay.corvane.test", "eu-central", "Frankfurt", "DE",
          "127.0.0.1", 42, "online", 50.1109, 8.6821),
      row("1c7e3a4f-6b52-4d20-9f8e-4a3b2c1d0e02", "ams-1.relay.corvane.test", "eu-west", "Amsterdam", "NL",
          "127.0.0.1", 120, "online", 52.3676, 4.9041),
      row("2d8f4b5a-7c63-4e31-a09f-5b4c3d2e1f03", "nyc-1.relay.corvane.test", "us-east", "New York", "US",
          "127.0.0.1", 310, "degraded", 40.7128, -74.006),
      row("3e9a5c6b-8d74-4f42-b1a0-6c5d4e3f2a04", "sfo-1.relay.corvane.test", "us-west", "San Francisco", "US",
          "127.0.0.1", 0, "offline", 37.7749, -122.4194),
  };
}

// The fallback plans, free and pro; pro's bandwidth_limit_gb is JSON null rather than a number.
json::array builtin_plans() {
  return json::array{
      json::object{{"id", "9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c01"},
                   {"name", "Free"},
                   {"slug", "free"},
                   {"description", "Basic VPN protection"},
                   {"price_monthly", 0},
                   {"price_yearly", 0},
                   {"features", json::array{"5 GB monthly bandwidth", "1 device", "Standard servers"}},
                   {"max_devices", 1},
                   {"bandwidth_limit_gb", 5},
                   {"server_access", "standard"}},
      json::object{{"id", "9a0b1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c02"},
                   {"name", "Pro"},
                   {"slug", "pro"},
                   {"description", "Every server, every device"},
                   {"price_monthly", 9.99},
                   {"price_yearly", 99},
                   {"features", json::array{"Unlimited bandwidth", "10 devices", "All servers", "Bonding"}},
                   {"max_devices", 10},
                   {"bandwidth_limit_gb", nullptr},
                   {"server_access", "all"}},
  };
}

}  // namespace

// Every key that is absent or of the wrong type keeps its default. Only two things fail: a top
// level that is not an object, and a users entry that is not an object or has no email.
std::expected<StandinConfig, std::string> StandinConfig::from_json(const json::value& v) {
  if (!v.is_object()) return std::unexpected("configuration must be a JSON object");
  StandinConfig c;
  const auto& o = v.as_object();
  auto get_str = [](const json::object& obj, const char* k, std::string& out) {
    if (auto* p = obj.if_contains(k); p && p->is_string()) out = std::string(p->as_string());
  };
  // Reads any JSON number as a double and casts it to the field's own type, so a piece_size of
  // 64.5 becomes 64 and a bonding_port of 51830.0 becomes 51830.
  auto get_num = [](const json::object& obj, const char* k, auto& out) {
    if (auto* p = obj.if_contains(k); p && p->is_number()) out = static_cast<std::remove_reference_t<decltype(out)>>(p->to_number<double>());
  };
  get_str(o, "anon_key", c.anon_key);
  get_str(o, "oauth_email", c.oauth_email);
  if (auto* p = o.if_contains("signup_returns_session"); p && p->is_bool()) c.signup_returns_session = p->as_bool();
  // Only an integer is taken: a TTL written as 3600.0 is ignored and the default of 3600 seconds
  // stays.
  if (auto* p = o.if_contains("access_token_ttl_s"); p && p->is_int64()) c.access_token_ttl = std::chrono::seconds(p->as_int64());
  if (auto* p = o.if_contains("users"); p && p->is_array()) {
    // A present users array replaces the default demo user entirely, even when it is empty.
    c.users.clear();
    for (const auto& u : p->as_array()) {
      if (!u.is_object()) return std::unexpected("users: every entry must be an object");
      User user;
      get_str(u.as_object(), "email", user.email);
      get_str(u.as_object(), "password", user.password);
      get_str(u.as_object(), "id", user.id);
      // An empty id is allowed here; the constructor gives the user a fresh UUID.
      if (user.email.empty()) return std::unexpected("users: email is required");
      c.users.push_back(std::move(user));
    }
  }
  // Arrays replace the defaults wholesale. An empty servers or plans array still ends up with the
  // built-in rows, because the constructor tests for emptiness.
  if (auto* p = o.if_contains("servers"); p && p->is_array()) c.servers = p->as_array();
  if (auto* p = o.if_contains("plans"); p && p->is_array()) c.plans = p->as_array();
  if (auto* p = o.if_contains("subscriptions"); p && p->is_array()) c.subscriptions = p->as_array();
  if (auto* p = o.if_contains("tunnel"); p && p->is_object()) {
    const auto& t = p->as_object();
    get_str(t, "server_public_key", c.tunnel.server_public_key);
    get_str(t, "endpoint", c.tunnel.endpoint);
    get_str(t, "assigned_ip", c.tunnel.assigned_ip);
    get_str(t, "dns", c.tunnel.dns);
    get_num(t, "bonding_port", c.tunnel.bonding_port);
  }
  if (auto* p = o.if_contains("update"); p && p->is_object()) {
    const auto& u = p->as_object();
    get_str(u, "latest_version", c.update.latest_version);
    get_str(u, "release_notes", c.update.release_notes);
    get_str(u, "file_name", c.update.file_name);
    get_num(u, "payload_size", c.update.payload_size);
    if (auto* q = u.if_contains("chunked"); q && q->is_bool()) c.update.chunked = q->as_bool();
    get_num(u, "piece_size", c.update.piece_size);
    // Like the TTL, the delay must be an integer, here in milliseconds.
    if (auto* q = u.if_contains("piece_delay_ms"); q && q->is_int64()) c.update.piece_delay = std::chrono::milliseconds(q->as_int64());
  }
  if (auto* p = o.if_contains("geo"); p && p->is_object()) {
    const auto& g = p->as_object();
    get_num(g, "latitude", c.geo.latitude);
    get_num(g, "longitude", c.geo.longitude);
    get_str(g, "city", c.geo.city);
    get_str(g, "country_code", c.geo.country_code);
  }
  return c;
}

// Reads the whole file and parses it, prefixing any parse error with the file name. It then
// applies the same merge as from_json.
std::expected<StandinConfig, std::string> StandinConfig::from_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file);
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  json::value v = json::parse(ss.str(), ec);
  if (ec) return std::unexpected(file + ": " + ec.message());
  return from_json(v);
}

// Ids are filled in before the routes exist, so no request ever sees a user without one. The
// fallbacks apply to any empty servers or plans array, whether it came from the defaults or was
// written explicitly.
StandinBackend::StandinBackend(StandinConfig config) : config_(std::move(config)) {
  for (auto& u : config_.users) {
    if (u.id.empty()) u.id = new_uuid();
  }
  if (config_.servers.empty()) config_.servers = builtin_servers();
  if (config_.plans.empty()) config_.plans = builtin_plans();
  install_routes();
}

// Stops serving before the members that the route handlers reach through this are destroyed.
StandinBackend::~StandinBackend() { stop(); }

// With port 0 the server picks a free port, and the returned value is the port actually bound.
std::expected<std::uint16_t, std::string> StandinBackend::start(const std::string& address, std::uint16_t port) {
  return server_.start(address, port);
}

void StandinBackend::stop() { server_.stop(); }

namespace {

// What the page's network monitor measures against: a connectivity check answering 204, a
// download of n bytes and an upload it may send from its own origin (CORS open to any origin,
// as the public services are).
void add_probe_routes(HttpServer& server) {
  // Gives every probe reply an open CORS origin and forbids caching, so each measurement reaches
  // the server.
  auto open = [](Reply r) {
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  };
  server.route("GET", "/generate_204", [open](const RecordedRequest&) { return open(Reply::empty(204)); });
  server.route("GET", "/bytes/*", [open](const RecordedRequest& req) {
    // 1 << 20 is 1048576, the upper bound quoted in the error message.
    constexpr std::size_t kMaxBytes = 1 << 20;
    const std::string_view n = std::string_view(req.path).substr(std::string_view("/bytes/").size());
    std::size_t count = 0;
    // The whole remainder must be a number within range. "/bytes/" fails as empty, "/bytes/12x"
    // fails the end check, "/bytes/-1" fails the parse, and "/bytes/2000000" fails the limit.
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
    if (n.empty() || ec != std::errc{} || end != n.data() + n.size() || count > kMaxBytes)
      return open(Reply::json(400, R"({"message":"byte count must be 0 to 1048576"})"));
    Reply r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    // The body is count zero bytes; only its size matters to the measurement.
    r.body.assign(count, '\0');
    return open(std::move(r));
  });
  server.route("POST", "/post", [open](const RecordedRequest& req) {
    // Echoes only how many bytes arrived, never the bytes themselves.
    return open(Reply::json(200, "{\"received\":" + std::to_string(req.body.size()) + "}"));
  });
  // Answers the browser's preflight, so a cross-origin POST with a JSON Content-Type is allowed.
  server.route("OPTIONS", "/post", [open](const RecordedRequest&) {
    Reply r = open(Reply::empty(204));
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST");
    r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    return r;
  });
}

}  // namespace

void StandinBackend::install_routes() {
  // Wraps a member handler. When needs_key is set, a missing apikey header and a wrong one get
  // distinct 401 messages, and the handler never runs.
  auto bind = [this](Reply (StandinBackend::*fn)(const RecordedRequest&), bool needs_key) {
    return [this, fn, needs_key](const RecordedRequest& req) {
      if (needs_key) {
        auto key = req.header("apikey");
        if (!key) return Reply::json(401, R"({"message":"No API key found in request"})");
        if (*key != config_.anon_key) return Reply::json(401, R"({"message":"Invalid API key"})");
      }
      return (this->*fn)(req);
    };
  };
  server_.route("POST", "/auth/v1/token", bind(&StandinBackend::token, true));
  server_.route("POST", "/auth/v1/signup", bind(&StandinBackend::signup, true));
  // The browser opens the authorize address without the API key, as a browser would.
  server_.route("GET", "/auth/v1/authorize", bind(&StandinBackend::authorize, false));
  server_.route("GET", "/auth/v1/user", bind(&StandinBackend::user, true));
  server_.route("GET", "/rest/v1/relay_servers", bind(&StandinBackend::relay_servers, true));
  server_.route("GET", "/rest/v1/subscriptions", bind(&StandinBackend::subscriptions, true));
  server_.route("GET", "/rest/v1/plans", bind(&StandinBackend::plans, true));
  server_.route("PATCH", "/rest/v1/user_sessions", bind(&StandinBackend::user_sessions, true));
  server_.route("POST", "/functions/v1/generate-client-config", bind(&StandinBackend::client_config, true));
  // The update and geolocation routes take no API key.
  server_.route("GET", "/api/update/check", bind(&StandinBackend::update_check, false));
  server_.route("GET", "/api/update/download/*", bind(&StandinBackend::update_download, false));
  server_.route("GET", "/json/", bind(&StandinBackend::geo_primary, false));
  server_.route("GET", "/fallback/json/", bind(&StandinBackend::geo_fallback, false));
  add_probe_routes(server_);
  add_control_routes(server_);
}

// The caller must hold m_. Both maps record the user id, and the access token expires at now plus
// the configured TTL.
StandinBackend::Tokens StandinBackend::issue_locked(const std::string& user_id) {
  Tokens t{"sat." + random_hex(24), random_hex(16), user_id};
  access_tokens_[t.access_token] = {user_id, std::chrono::steady_clock::now() + config_.access_token_ttl};
  refresh_tokens_[t.refresh_token] = user_id;
  return t;
}

// The caller must hold m_. The returned pointer points into config_.users, so it is valid only
// while the lock is held and no user is appended. Returns nullptr for an unknown id.
const StandinConfig::User* StandinBackend::user_by_id_locked(const std::string& id) const {
  for (const auto& u : config_.users) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

// Signs in the first user with this email without checking any password; an unknown email gives
// nullopt.
std::optional<StandinBackend::Tokens> StandinBackend::issue_tokens(const std::string& email) {
  std::lock_guard lock(m_);
  for (const auto& u : config_.users) {
    if (u.email == email) return issue_locked(u.id);
  }
  return std::nullopt;
}

// Moves the expiry one second into the past so that bearer_user's expires <= now test rejects the
// token. An unknown token is ignored.
void StandinBackend::expire_access_token(const std::string& token) {
  std::lock_guard lock(m_);
  if (auto it = access_tokens_.find(token); it != access_tokens_.end()) {
    it->second.expires = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  }
}

// Returns a copy taken under the lock, so the caller can read it while requests keep arriving.
std::map<std::string, json::object> StandinBackend::sessions() const {
  std::lock_guard lock(m_);
  return sessions_;
}

// Each setter replaces its table under the lock. Unlike the constructor, an empty servers or plans
// array stays empty.
void StandinBackend::set_subscriptions(json::array rows) {
  std::lock_guard lock(m_);
  config_.subscriptions = std::move(rows);
}
void StandinBackend::set_plans(json::array rows) {
  std::lock_guard lock(m_);
  config_.plans = std::move(rows);
}
void StandinBackend::set_servers(json::array rows) {
  std::lock_guard lock(m_);
  config_.servers = std::move(rows);
}
void StandinBackend::set_tunnel(TunnelSettings t) {
  std::lock_guard lock(m_);
  config_.tunnel = std::move(t);
}
void StandinBackend::set_update(UpdateSettings u) {
  std::lock_guard lock(m_);
  config_.update = std::move(u);
}

std::optional<std::string> StandinBackend::bearer_user(const RecordedRequest& req) {
  auto auth = req.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  // Skips the seven characters of "Bearer ". The prefix match is case-sensitive, so "bearer x" is
  // treated as no header.
  std::string token = auth->substr(7);
  std::lock_guard lock(m_);
  auto it = access_tokens_.find(token);
  // An expired token is rejected but stays in the map.
  if (it == access_tokens_.end() || it->second.expires <= std::chrono::steady_clock::now()) return std::nullopt;
  return it->second.user_id;
}

}  // namespace corvane::standin
