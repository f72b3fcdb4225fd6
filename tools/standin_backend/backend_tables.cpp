// The REST tables (relay_servers, subscriptions, plans, user_sessions) and the
// generate-client-config function that opens a session.
#include "standin_backend/backend.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "standin_backend/backend_internal.hpp"

namespace corvane::standin {

namespace json = boost::json;
using namespace detail;

namespace {

// Shapes the 401 like a PostgREST JWT error so clients parse it the same way as a real rejection.
Reply jwt_rejected(std::string_view message) {
  return Reply::json(401, json::serialize(json::object{
                              {"code", "PGRST301"}, {"details", nullptr}, {"hint", nullptr}, {"message", message}}));
}

// A PostgREST select list: plain columns and embeds "alias:table(col,...)".
struct SelectItem {
  // For an embed without a colon, such as "plans(name)", column and table are both "plans".
  std::string column;  // or the alias of an embed
  std::string table;   // non-empty for an embed
  std::vector<std::string> columns;
};

// An empty select or "*" yields no items, which callers treat as return every column. For example,
// "id,plan:plans(name,price)" gives a plain "id" plus an embed with alias "plan", table "plans"
// and columns {name, price}.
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
      // Takes the text between the first '(' and the final ')'.
      item.columns = split(std::string_view(part).substr(paren + 1, part.size() - paren - 2), ',');
    } else {
      item.column = part;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Requested columns the row lacks come back as null instead of being omitted. An empty list or "*"
// returns the whole row.
json::object project(const json::object& row, const std::vector<std::string>& columns) {
  if (columns.empty() || (columns.size() == 1 && columns[0] == "*")) return row;
  json::object out;
  for (const auto& c : columns) {
    auto* v = row.if_contains(c);
    out[c] = v ? *v : json::value(nullptr);
  }
  return out;
}

// Missing and null cells both read as "null", so "eq.null" matches either. Strings are compared
// unquoted and other values in serialized form, so the number 5 matches "eq.5".
std::string cell_text(const json::value* v) {
  if (!v || v->is_null()) return "null";
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

// PostgREST's eq. and in.() filters on the query pairs that are not select/order/limit.
bool row_matches(const json::object& row, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [k, raw] : pairs) {
    // Any other operator prefix is ignored and does not exclude the row.
    if (k == "select" || k == "order" || k == "limit") continue;
    std::string v = percent_decode(raw);
    std::string cell = cell_text(row.if_contains(k));
    if (v.starts_with("eq.")) {
      if (cell != v.substr(3)) return false;
    } else if (v.starts_with("in.(") && v.back() == ')') {
      // Drops the leading "in.(" and the trailing ')'. For example, "in.(a,b)" gives options {a,
      // b}.
      auto options = split(std::string_view(v).substr(4, v.size() - 5), ',');
      if (std::find(options.begin(), options.end(), cell) == options.end()) return false;
    }
  }
  return true;
}

}  // namespace

Reply StandinBackend::relay_servers(const RecordedRequest& req) {
  // Every table endpoint requires a bearer identity. Any failure is reported as an expired JWT.
  if (!bearer_user(req)) return jwt_rejected("JWT expired");
  auto pairs = req.query_pairs();
  auto select = parse_select(percent_decode(req.query_param("select").value_or("")));
  std::vector<std::string> cols;
  // For embeds only the alias is kept as a plain column, so relay rows are never joined to another
  // table.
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
    // Keys are compared as cell text in ascending order with later keys as tie-breakers, so the
    // number 10 sorts before 9. stable_sort keeps config order for equal rows.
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
  // The limit defaults to 1000 and is checked after each appended row.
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
      // The embed is resolved by matching the subscription's plan_slug against each plan's slug.
      // The last match wins, and no match leaves the field null.
      json::value plan = nullptr;
      std::string slug = str_or(v, {"plan_slug"}, "");
      for (const auto& p : config_.plans) {
        if (p.is_object() && str_or(p, {"slug"}, "") == slug) plan = project(p.as_object(), item.columns);
      }
      shaped[item.column] = plan;
    }
    // With no select list the raw row is returned; otherwise only the shaped columns are.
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

// Acts as a PostgREST PATCH. The JSON body's keys are merged into each stored session that belongs
// to the bearer and passes the query filters.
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
      // The comparison uses the stored user_id's text form, so a user can only update sessions
      // created under their own identity.
      if (cell_text(row.if_contains("user_id")) != *user_id) continue;  // row-level security
      if (!row_matches(row, pairs)) continue;
      for (const auto& [k, v] : body.as_object()) row[k] = v;
      ++updated;
    }
  }
  auto prefer = req.header("Prefer").value_or("");
  // Mirrors PostgREST's Prefer handling: "return=minimal" gets 204, anything else an empty JSON
  // array.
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
  // An empty id selects the first server whose status is "online"; otherwise the server is matched
  // by its exact "id" string.
  auto find_server = [&](const std::string& id) -> const json::object* {
    for (const auto& s : config_.servers) {
      if (!s.is_object()) continue;
      if (id.empty() ? str_or(s, {"status"}, "") == "online" : str_or(s, {"id"}, "") == id) return &s.as_object();
    }
    return nullptr;
  };
  const json::object* entry = find_server(entry_id);
  // An omitted exit id reuses the entry server, which yields a single-hop path.
  const json::object* exit = exit_id.empty() ? entry : find_server(exit_id);
  if (!entry || !exit) return Reply::json(404, R"({"error":"Server not found"})");
  // at() throws if a server entry lacks one of these fields. The server's dispatch turns that into
  // a 500 reply.
  auto summary = [](const json::object& s) {
    return json::object{{"id", s.at("id")},
                        {"hostname", s.at("hostname")},
                        {"city", s.at("city")},
                        {"region", s.at("region")},
                        {"country_code", s.at("country_code")}};
  };
  json::array relay_path{entry->at("id")};
  if (exit != entry) relay_path.push_back(exit->at("id"));

  // The session is recorded before the reply is built, so a later user_sessions update can find it
  // by user and filters.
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
  // Bonding details appear only when a bonding mode was requested. The token is 16 random bytes as
  // 32 hex characters.
  if (!bonding.empty()) {
    reply["bonding_session_token"] = random_hex(16);
    reply["bonding_port"] = t.bonding_port;
  }
  return Reply::json(200, json::serialize(reply));
}

}  // namespace corvane::standin
