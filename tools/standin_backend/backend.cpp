#include "standin_backend/backend.hpp"

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace corvane::standin {

namespace json = boost::json;

namespace {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

std::string new_uuid() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string now_rfc3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

std::string percent_decode(std::string_view s) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::string gotrue_error(int code, std::string_view error_code, std::string_view msg) {
  return json::serialize(json::object{{"code", code}, {"error_code", error_code}, {"msg", msg}});
}

Reply jwt_rejected(std::string_view message) {
  return Reply::json(401, json::serialize(json::object{
                              {"code", "PGRST301"}, {"details", nullptr}, {"hint", nullptr}, {"message", message}}));
}

// A PostgREST select list: plain columns and embeds "alias:table(col,...)".
struct SelectItem {
  std::string column;  // or the alias of an embed
  std::string table;   // non-empty for an embed
  std::vector<std::string> columns;
};

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || (s[i] == sep && depth == 0)) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    } else if (s[i] == '(') {
      ++depth;
    } else if (s[i] == ')') {
      --depth;
    }
  }
  return out;
}

std::vector<SelectItem> parse_select(std::string_view s) {
  std::vector<SelectItem> out;
  if (s.empty() || s == "*") return out;
  for (auto& part : split(s, ',')) {
    SelectItem item;
    auto paren = part.find('(');
    if (paren != std::string::npos && part.back() == ')') {
      std::string head = part.substr(0, paren);
      auto colon = head.find(':');
      item.column = colon == std::string::npos ? head : head.substr(0, colon);
      item.table = colon == std::string::npos ? head : head.substr(colon + 1);
      item.columns = split(std::string_view(part).substr(paren + 1, part.size() - paren - 2), ',');
    } else {
      item.column = part;
    }
    out.push_back(std::move(item));
  }
  return out;
}

json::object project(const json::object& row, const std::vector<std::string>& columns) {
  if (columns.empty() || (columns.size() == 1 && columns[0] == "*")) return row;
  json::object out;
  for (const auto& c : columns) {
    auto* v = row.if_contains(c);
    out[c] = v ? *v : json::value(nullptr);
  }
  return out;
}

std::string cell_text(const json::value* v) {
  if (!v || v->is_null()) return "null";
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

// PostgREST's eq. and in.() filters on the query pairs that are not select/order/limit.
bool row_matches(const json::object& row, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [k, raw] : pairs) {
    if (k == "select" || k == "order" || k == "limit") continue;
    std::string v = percent_decode(raw);
    std::string cell = cell_text(row.if_contains(k));
    if (v.starts_with("eq.")) {
      if (cell != v.substr(3)) return false;
    } else if (v.starts_with("in.(") && v.back() == ')') {
      auto options = split(std::string_view(v).substr(4, v.size() - 5), ',');
      if (std::find(options.begin(), options.end(), cell) == options.end()) return false;
    }
  }
  return true;
}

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

std::vector<int> version_parts(std::string_view v) {
  std::vector<int> out;
  for (auto& p : split(v, '.')) {
    int n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') break;
      n = n * 10 + (c - '0');
      if (n > 1000000) break;
    }
    out.push_back(n);
  }
  return out;
}

bool newer(std::string_view latest, std::string_view current) {
  auto a = version_parts(latest), b = version_parts(current);
  std::size_t n = std::max(a.size(), b.size());
  a.resize(n);
  b.resize(n);
  return a > b;
}

const json::value* path(const json::value& v, std::initializer_list<const char*> keys) {
  const json::value* cur = &v;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    cur = cur->as_object().if_contains(k);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string str_or(const json::value& v, std::initializer_list<const char*> keys, std::string def) {
  auto* p = path(v, keys);
  return p && p->is_string() ? std::string(p->as_string()) : def;
}

}  // namespace

std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned int i = 0; i < len; ++i) {
    acc = (acc << 8) | digest[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::expected<StandinConfig, std::string> StandinConfig::from_json(const json::value& v) {
  if (!v.is_object()) return std::unexpected("configuration must be a JSON object");
  StandinConfig c;
  const auto& o = v.as_object();
  auto get_str = [](const json::object& obj, const char* k, std::string& out) {
    if (auto* p = obj.if_contains(k); p && p->is_string()) out = std::string(p->as_string());
  };
  auto get_num = [](const json::object& obj, const char* k, auto& out) {
    if (auto* p = obj.if_contains(k); p && p->is_number()) out = static_cast<std::remove_reference_t<decltype(out)>>(p->to_number<double>());
  };
  get_str(o, "anon_key", c.anon_key);
  get_str(o, "oauth_email", c.oauth_email);
  if (auto* p = o.if_contains("signup_returns_session"); p && p->is_bool()) c.signup_returns_session = p->as_bool();
  if (auto* p = o.if_contains("access_token_ttl_s"); p && p->is_int64()) c.access_token_ttl = std::chrono::seconds(p->as_int64());
  if (auto* p = o.if_contains("users"); p && p->is_array()) {
    c.users.clear();
    for (const auto& u : p->as_array()) {
      if (!u.is_object()) return std::unexpected("users: every entry must be an object");
      User user;
      get_str(u.as_object(), "email", user.email);
      get_str(u.as_object(), "password", user.password);
      get_str(u.as_object(), "id", user.id);
      if (user.email.empty()) return std::unexpected("users: email is required");
      c.users.push_back(std::move(user));
    }
  }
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

StandinBackend::StandinBackend(StandinConfig config) : config_(std::move(config)) {
  for (auto& u : config_.users) {
    if (u.id.empty()) u.id = new_uuid();
  }
  if (config_.servers.empty()) config_.servers = builtin_servers();
  if (config_.plans.empty()) config_.plans = builtin_plans();
  install_routes();
}

StandinBackend::~StandinBackend() { stop(); }

std::expected<std::uint16_t, std::string> StandinBackend::start(const std::string& address, std::uint16_t port) {
  return server_.start(address, port);
}

void StandinBackend::stop() { server_.stop(); }

namespace {

// What the page's network monitor measures against: a connectivity check answering 204, a
// download of n bytes and an upload it may send from its own origin (CORS open to any origin,
// as the public services are).
void add_probe_routes(HttpServer& server) {
  auto open = [](Reply r) {
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  };
  server.route("GET", "/generate_204", [open](const RecordedRequest&) { return open(Reply::empty(204)); });
  server.route("GET", "/bytes/*", [open](const RecordedRequest& req) {
    constexpr std::size_t kMaxBytes = 1 << 20;
    const std::string_view n = std::string_view(req.path).substr(std::string_view("/bytes/").size());
    std::size_t count = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
    if (n.empty() || ec != std::errc{} || end != n.data() + n.size() || count > kMaxBytes)
      return open(Reply::json(400, R"({"message":"byte count must be 0 to 1048576"})"));
    Reply r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body.assign(count, '\0');
    return open(std::move(r));
  });
  server.route("POST", "/post", [open](const RecordedRequest& req) {
    return open(Reply::json(200, "{\"received\":" + std::to_string(req.body.size()) + "}"));
  });
  server.route("OPTIONS", "/post", [open](const RecordedRequest&) {
    Reply r = open(Reply::empty(204));
    r.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST");
    r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    return r;
  });
}

}  // namespace

void StandinBackend::install_routes() {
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
  server_.route("GET", "/api/update/check", bind(&StandinBackend::update_check, false));
  server_.route("GET", "/api/update/download/*", bind(&StandinBackend::update_download, false));
  server_.route("GET", "/json/", bind(&StandinBackend::geo_primary, false));
  server_.route("GET", "/fallback/json/", bind(&StandinBackend::geo_fallback, false));
  add_probe_routes(server_);
  add_control_routes(server_);
}

StandinBackend::Tokens StandinBackend::issue_locked(const std::string& user_id) {
  Tokens t{"sat." + random_hex(24), random_hex(16), user_id};
  access_tokens_[t.access_token] = {user_id, std::chrono::steady_clock::now() + config_.access_token_ttl};
  refresh_tokens_[t.refresh_token] = user_id;
  return t;
}

const StandinConfig::User* StandinBackend::user_by_id_locked(const std::string& id) const {
  for (const auto& u : config_.users) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

std::optional<StandinBackend::Tokens> StandinBackend::issue_tokens(const std::string& email) {
  std::lock_guard lock(m_);
  for (const auto& u : config_.users) {
    if (u.email == email) return issue_locked(u.id);
  }
  return std::nullopt;
}

void StandinBackend::expire_access_token(const std::string& token) {
  std::lock_guard lock(m_);
  if (auto it = access_tokens_.find(token); it != access_tokens_.end()) {
    it->second.expires = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  }
}

std::map<std::string, json::object> StandinBackend::sessions() const {
  std::lock_guard lock(m_);
  return sessions_;
}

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
  std::string token = auth->substr(7);
  std::lock_guard lock(m_);
  auto it = access_tokens_.find(token);
  if (it == access_tokens_.end() || it->second.expires <= std::chrono::steady_clock::now()) return std::nullopt;
  return it->second.user_id;
}

namespace {

json::object session_json(const StandinBackend::Tokens& t, const std::string& email, std::int64_t ttl) {
  return json::object{{"access_token", t.access_token},
                      {"token_type", "bearer"},
                      {"expires_in", ttl},
                      {"refresh_token", t.refresh_token},
                      {"user", json::object{{"id", t.user_id}, {"aud", "authenticated"}, {"role", "authenticated"},
                                            {"email", email}}}};
}

}  // namespace

Reply StandinBackend::token(const RecordedRequest& req) {
  auto grant = req.query_param("grant_type");
  boost::system::error_code ec;
  json::value body = json::parse(req.body, ec);
  if (ec || !body.is_object()) return Reply::json(400, gotrue_error(400, "bad_json", "Could not parse request body as JSON"));
  const auto ttl = static_cast<std::int64_t>(config_.access_token_ttl.count());

  if (grant == "password") {
    std::string email = str_or(body, {"email"}, ""), password = str_or(body, {"password"}, "");
    std::lock_guard lock(m_);
    for (const auto& u : config_.users) {
      if (u.email == email && u.password == password) {
        return Reply::json(200, json::serialize(session_json(issue_locked(u.id), u.email, ttl)));
      }
    }
    return Reply::json(400, gotrue_error(400, "invalid_credentials", "Invalid login credentials"));
  }
  if (grant == "refresh_token") {
    std::string rt = str_or(body, {"refresh_token"}, "");
    std::lock_guard lock(m_);
    auto it = refresh_tokens_.find(rt);
    if (rt.empty() || it == refresh_tokens_.end()) {
      return Reply::json(400, gotrue_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"));
    }
    // Single use: the presented token dies, a new pair is issued.
    std::string user_id = it->second;
    refresh_tokens_.erase(it);
    const auto* u = user_by_id_locked(user_id);
    return Reply::json(200, json::serialize(session_json(issue_locked(user_id), u ? u->email : "", ttl)));
  }
  if (grant == "pkce") {
    std::string code = str_or(body, {"auth_code"}, ""), verifier = str_or(body, {"code_verifier"}, "");
    std::lock_guard lock(m_);
    auto it = flows_.find(code);
    if (it == flows_.end()) {
      return Reply::json(404, gotrue_error(404, "flow_state_not_found", "invalid flow state, no valid flow state found"));
    }
    FlowState flow = it->second;
    flows_.erase(it);  // a code is good for one exchange, right or wrong
    if (s256_challenge(verifier) != flow.challenge) {
      return Reply::json(400, gotrue_error(400, "bad_code_verifier",
                                           "code challenge does not match previously saved code verifier"));
    }
    const auto* u = user_by_id_locked(flow.user_id);
    return Reply::json(200, json::serialize(session_json(issue_locked(flow.user_id), u ? u->email : "", ttl)));
  }
  return Reply::json(400, gotrue_error(400, "unsupported_grant_type", "unsupported_grant_type"));
}

Reply StandinBackend::signup(const RecordedRequest& req) {
  boost::system::error_code ec;
  json::value body = json::parse(req.body, ec);
  if (ec || !body.is_object()) return Reply::json(400, gotrue_error(400, "bad_json", "Could not parse request body as JSON"));
  std::string email = str_or(body, {"email"}, ""), password = str_or(body, {"password"}, "");
  if (email.find('@') == std::string::npos) {
    return Reply::json(400, gotrue_error(400, "validation_failed", "Unable to validate email address: invalid format"));
  }
  if (password.size() < 6) {
    return Reply::json(422, gotrue_error(422, "weak_password", "Password should be at least 6 characters."));
  }
  std::lock_guard lock(m_);
  for (const auto& u : config_.users) {
    if (u.email == email) return Reply::json(422, gotrue_error(422, "user_already_exists", "User already registered"));
  }
  config_.users.push_back({email, password, new_uuid()});
  const auto& u = config_.users.back();
  if (!config_.signup_returns_session) {
    return Reply::json(200, json::serialize(json::object{
                                {"id", u.id}, {"aud", "authenticated"}, {"role", ""}, {"email", u.email},
                                {"confirmation_sent_at", now_rfc3339()}}));
  }
  return Reply::json(200, json::serialize(session_json(issue_locked(u.id), u.email,
                                                       static_cast<std::int64_t>(config_.access_token_ttl.count()))));
}

Reply StandinBackend::authorize(const RecordedRequest& req) {
  auto provider = req.query_param("provider");
  auto redirect = req.query_param("redirect_to");
  auto challenge = req.query_param("code_challenge");
  auto method = req.query_param("code_challenge_method");
  if (!provider || provider->empty()) {
    return Reply::json(400, gotrue_error(400, "validation_failed", "Unsupported provider: missing provider"));
  }
  if (!redirect || !challenge || !method) {
    return Reply::json(400, gotrue_error(400, "validation_failed", "PKCE flow requires code_challenge and redirect_to"));
  }
  std::string m = percent_decode(*method);
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (m != "s256") return Reply::json(400, gotrue_error(400, "validation_failed", "Unsupported code challenge method"));
  std::string code = new_uuid();
  {
    std::lock_guard lock(m_);
    const StandinConfig::User* who = nullptr;
    for (const auto& u : config_.users) {
      if (config_.oauth_email.empty() || u.email == config_.oauth_email) {
        who = &u;
        break;
      }
    }
    if (!who) return Reply::json(500, gotrue_error(500, "unexpected_failure", "no user to sign in"));
    flows_[code] = {who->id, percent_decode(*challenge)};
  }
  Reply r = Reply::empty(302);
  std::string target = percent_decode(*redirect);
  r.headers.emplace_back("Location", target + (target.find('?') == std::string::npos ? "?" : "&") + "code=" + code);
  return r;
}

Reply StandinBackend::user(const RecordedRequest& req) {
  auto id = bearer_user(req);
  if (!id) {
    return Reply::json(403, gotrue_error(403, "bad_jwt", "invalid JWT: unable to parse or verify signature, token is expired"));
  }
  std::lock_guard lock(m_);
  const auto* u = user_by_id_locked(*id);
  if (!u) return Reply::json(404, gotrue_error(404, "user_not_found", "User not found"));
  return Reply::json(200, json::serialize(json::object{{"id", u->id},
                                                       {"aud", "authenticated"},
                                                       {"role", "authenticated"},
                                                       {"email", u->email},
                                                       {"app_metadata", json::object{{"provider", "email"}}}}));
}

Reply StandinBackend::relay_servers(const RecordedRequest& req) {
  if (!bearer_user(req)) return jwt_rejected("JWT expired");
  auto pairs = req.query_pairs();
  auto select = parse_select(percent_decode(req.query_param("select").value_or("")));
  std::vector<std::string> cols;
  for (auto& s : select) cols.push_back(s.column);
  std::vector<json::object> rows;
  {
    std::lock_guard lock(m_);
    for (const auto& v : config_.servers) {
      if (v.is_object() && row_matches(v.as_object(), pairs)) rows.push_back(v.as_object());
    }
  }
  if (auto order = req.query_param("order")) {
    auto keys = split(percent_decode(*order), ',');
    std::stable_sort(rows.begin(), rows.end(), [&](const json::object& a, const json::object& b) {
      for (const auto& k : keys) {
        auto x = cell_text(a.if_contains(k)), y = cell_text(b.if_contains(k));
        if (x != y) return x < y;
      }
      return false;
    });
  }
  json::array out;
  for (auto& r : rows) out.push_back(project(r, cols));
  return Reply::json(200, json::serialize(out));
}

Reply StandinBackend::subscriptions(const RecordedRequest& req) {
  if (!bearer_user(req)) return jwt_rejected("JWT expired");
  auto pairs = req.query_pairs();
  auto select = parse_select(percent_decode(req.query_param("select").value_or("")));
  std::size_t limit = static_cast<std::size_t>(std::atoi(req.query_param("limit").value_or("1000").c_str()));
  json::array out;
  std::lock_guard lock(m_);
  for (const auto& v : config_.subscriptions) {
    if (!v.is_object()) continue;
    json::object row = v.as_object();
    if (!row_matches(row, pairs)) continue;
    json::object shaped;
    for (const auto& item : select) {
      if (item.table.empty()) {
        auto* c = row.if_contains(item.column);
        shaped[item.column] = c ? *c : json::value(nullptr);
        continue;
      }
      json::value plan = nullptr;
      std::string slug = str_or(v, {"plan_slug"}, "");
      for (const auto& p : config_.plans) {
        if (p.is_object() && str_or(p, {"slug"}, "") == slug) plan = project(p.as_object(), item.columns);
      }
      shaped[item.column] = plan;
    }
    out.push_back(select.empty() ? json::value(row) : json::value(shaped));
    if (out.size() >= limit) break;
  }
  return Reply::json(200, json::serialize(out));
}

Reply StandinBackend::plans(const RecordedRequest& req) {
  if (!bearer_user(req)) return jwt_rejected("JWT expired");
  auto pairs = req.query_pairs();
  auto select = parse_select(percent_decode(req.query_param("select").value_or("")));
  std::vector<std::string> cols;
  for (auto& s : select) cols.push_back(s.column);
  std::size_t limit = static_cast<std::size_t>(std::atoi(req.query_param("limit").value_or("1000").c_str()));
  json::array out;
  std::lock_guard lock(m_);
  for (const auto& v : config_.plans) {
    if (v.is_object() && row_matches(v.as_object(), pairs)) out.push_back(project(v.as_object(), cols));
    if (out.size() >= limit) break;
  }
  return Reply::json(200, json::serialize(out));
}

Reply StandinBackend::user_sessions(const RecordedRequest& req) {
  auto user_id = bearer_user(req);
  if (!user_id) return jwt_rejected("JWT expired");
  boost::system::error_code ec;
  json::value body = json::parse(req.body, ec);
  if (ec || !body.is_object()) {
    return Reply::json(400, R"({"code":"PGRST102","details":null,"hint":null,"message":"Empty or invalid json"})");
  }
  auto pairs = req.query_pairs();
  int updated = 0;
  {
    std::lock_guard lock(m_);
    for (auto& [id, row] : sessions_) {
      if (cell_text(row.if_contains("user_id")) != *user_id) continue;  // row-level security
      if (!row_matches(row, pairs)) continue;
      for (const auto& [k, v] : body.as_object()) row[k] = v;
      ++updated;
    }
  }
  auto prefer = req.header("Prefer").value_or("");
  if (prefer.find("return=minimal") != std::string::npos) return Reply::empty(204);
  return Reply::json(200, "[]");
}

Reply StandinBackend::client_config(const RecordedRequest& req) {
  auto user_id = bearer_user(req);
  if (!user_id) return Reply::json(401, R"({"error":"Unauthorized"})");
  boost::system::error_code ec;
  json::value body = json::parse(req.body, ec);
  if (ec || !body.is_object()) return Reply::json(400, R"({"error":"Invalid JSON body"})");
  std::string key = str_or(body, {"client_public_key"}, "");
  if (key.empty()) return Reply::json(400, R"({"error":"client_public_key is required"})");
  std::string entry_id = str_or(body, {"entry_server_id"}, "");
  std::string exit_id = str_or(body, {"exit_server_id"}, "");
  std::string bonding = str_or(body, {"bonding_mode"}, "");

  std::lock_guard lock(m_);
  auto find_server = [&](const std::string& id) -> const json::object* {
    for (const auto& s : config_.servers) {
      if (!s.is_object()) continue;
      if (id.empty() ? str_or(s, {"status"}, "") == "online" : str_or(s, {"id"}, "") == id) return &s.as_object();
    }
    return nullptr;
  };
  const json::object* entry = find_server(entry_id);
  const json::object* exit = exit_id.empty() ? entry : find_server(exit_id);
  if (!entry || !exit) return Reply::json(404, R"({"error":"Server not found"})");
  auto summary = [](const json::object& s) {
    return json::object{{"id", s.at("id")},
                        {"hostname", s.at("hostname")},
                        {"city", s.at("city")},
                        {"region", s.at("region")},
                        {"country_code", s.at("country_code")}};
  };
  json::array relay_path{entry->at("id")};
  if (exit != entry) relay_path.push_back(exit->at("id"));

  std::string session_id = new_uuid();
  sessions_[session_id] = json::object{{"id", session_id},
                                       {"user_id", *user_id},
                                       {"client_public_key", key},
                                       {"entry_server_id", entry->at("id")},
                                       {"exit_server_id", exit->at("id")},
                                       {"bonding_mode", bonding.empty() ? json::value(nullptr) : json::value(bonding)},
                                       {"status", "active"},
                                       {"created_at", now_rfc3339()},
                                       {"last_handshake", nullptr},
                                       {"disconnected_at", nullptr}};
  const auto& t = config_.tunnel;
  json::object reply{
      {"session_id", session_id},
      {"assigned_ip", t.assigned_ip},
      {"wireguard_config",
       json::object{{"interface", json::object{{"address", t.assigned_ip + "/32"}, {"dns", t.dns}}},
                    {"peer", json::object{{"public_key", t.server_public_key},
                                          {"endpoint", t.endpoint},
                                          {"allowed_ips", "0.0.0.0/0"},
                                          {"persistent_keepalive", 25}}}}},
      {"entry_server", summary(*entry)},
      {"exit_server", summary(*exit)},
      {"relay_path", relay_path}};
  if (!bonding.empty()) {
    reply["bonding_session_token"] = random_hex(16);
    reply["bonding_port"] = t.bonding_port;
  }
  return Reply::json(200, json::serialize(reply));
}

Reply StandinBackend::update_check(const RecordedRequest& req) {
  auto platform = req.query_param("platform");
  auto current = req.query_param("current");
  if (!platform || !current) return Reply::json(400, R"({"error":"platform and current are required"})");
  std::lock_guard lock(m_);
  const auto& u = config_.update;
  bool available = newer(u.latest_version, *current);
  json::object reply{{"update_available", available},
                     {"latest_version", u.latest_version},
                     {"download_url", "/api/update/download/" + u.file_name},
                     {"release_notes", u.release_notes},
                     {"file_name", u.file_name},
                     {"file_size", u.payload_size}};
  return Reply::json(200, json::serialize(reply));
}

Reply StandinBackend::update_download(const RecordedRequest& req) {
  std::lock_guard lock(m_);
  const auto& u = config_.update;
  std::string name = req.path.substr(std::string_view("/api/update/download/").size());
  if (name != u.file_name) return Reply::json(404, R"({"error":"No such build"})");
  Reply r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.body.resize(u.payload_size);
  for (std::size_t i = 0; i < r.body.size(); ++i) r.body[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  r.chunked = u.chunked;
  if (u.piece_size > 0 && u.payload_size > u.piece_size) {
    for (std::size_t off = 0; off < u.payload_size; off += u.piece_size) r.pieces.push_back(u.piece_size);
  }
  r.piece_delay = u.piece_delay;
  return r;
}

Reply StandinBackend::geo_primary(const RecordedRequest& req) {
  std::lock_guard lock(m_);
  const auto& g = config_.geo;
  json::object all{{"status", "success"}, {"countryCode", g.country_code}, {"city", g.city},
                   {"lat", g.latitude},   {"lon", g.longitude},            {"query", "127.0.0.1"}};
  auto fields = req.query_param("fields");
  if (!fields) return Reply::json(200, json::serialize(all));
  json::object out;
  for (auto& f : split(percent_decode(*fields), ',')) {
    if (auto* v = all.if_contains(f)) out[f] = *v;
  }
  return Reply::json(200, json::serialize(out));
}

Reply StandinBackend::geo_fallback(const RecordedRequest&) {
  std::lock_guard lock(m_);
  const auto& g = config_.geo;
  return Reply::json(200, json::serialize(json::object{{"ip", "127.0.0.1"},
                                                       {"city", g.city},
                                                       {"country_code", g.country_code},
                                                       {"latitude", g.latitude},
                                                       {"longitude", g.longitude}}));
}

}  // namespace corvane::standin
