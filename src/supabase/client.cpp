/*
 * Carries every backend call through one path. Each endpoint method builds an http::Request with
 * request(), which joins the address through url_for and attaches the headers, then awaits send(),
 * which runs it on the shared http::Client. send yields an Outcome, a network error when no status
 * arrived, or an Outcome with body_error when only the body was lost. The endpoint then maps the
 * status to a value or an error, and the clock fixed at construction stamps the session bodies.
 */
#include "supabase/client.hpp"

#include <boost/json/object.hpp>

#include "http/async.hpp"
#include "json/write.hpp"
#include "log/log.hpp"
#include "settings/settings.hpp"
#include "supabase/internal.hpp"

namespace corvane::supabase {

namespace {

// Only the two time-outs reach the HTTP client; the clock stays with SupabaseClient.
http::Client make_http(const SupabaseClient::Options& o) {
  return http::Client(http::Client::Options{o.request_timeout, o.connect_timeout});
}

json::UtcTime utc_now(const runtime::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now());
}

}  // namespace

SupabaseClient::SupabaseClient(std::string base_url, std::string anon_key)
    : SupabaseClient(std::move(base_url), std::move(anon_key), Options{}) {}

// A null clock is replaced by the machine's, so clock_ is never null and the session methods may
// dereference it.
SupabaseClient::SupabaseClient(std::string base_url, std::string anon_key, Options options)
    : base_url_(std::move(base_url)),
      anon_key_(std::move(anon_key)),
      http_(make_http(options)),
      clock_(options.clock ? std::move(options.clock) : runtime::system_clock()) {}

std::shared_ptr<SupabaseClient> SupabaseClient::from_settings() {
  return std::make_shared<SupabaseClient>(settings::backend_url(), settings::backend_anon_key());
}

std::string SupabaseClient::url_for(std::string_view path_and_query) const {
  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path_and_query.empty() && path_and_query.front() == '/') path_and_query.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path_and_query;
  return out;
}

http::Request SupabaseClient::request(std::string method, std::string_view path_and_query, const std::string* bearer,
                                      std::optional<std::string> body) const {
  http::Request req;
  req.url = url_for(path_and_query);
  // The public key goes on every request; the bearer only when a token pointer is given, and
  // Content-Type only when there is a body.
  req.headers.push_back({"apikey", anon_key_});
  if (bearer) req.headers.push_back({"Authorization", "Bearer " + *bearer});
  if (body) req.headers.push_back({"Content-Type", "application/json"});
  // PATCH asks PostgREST to return no rows; the session methods read only the status.
  if (method == "PATCH") req.headers.push_back({"Prefer", "return=minimal"});
  req.method = std::move(method);
  req.body = std::move(body);
  req.follow_redirects = false;
  return req;
}

boost::asio::awaitable<Result<SupabaseClient::Outcome>> SupabaseClient::send(http::Request req) const {
  // The address and headers are copied before the request is moved away: the address for error
  // texts, the headers so body_excerpt can cut out any of them the server echoed.
  std::string url = req.url;
  http::Headers sent = req.headers;
  http::FailureDetail failed;
  auto r = co_await http::async_perform(http_, std::move(req), &failed);
  if (r) {
    // An error reply's body ends up in error texts and log lines: only an excerpt of it, and
    // nothing of ours that the server echoed back.
    if (!is_success(r->status)) r->body = http::body_excerpt(r->body, sent);
    co_return Outcome{r->status, std::move(r->body), std::nullopt};
  }
  // Status 0 in the failure detail means no status line arrived, which is a network error;
  // otherwise the status is kept with an empty body and the failure as body_error.
  if (failed.status == 0) co_return std::unexpected(http::network_error(failed.failure, url));
  // The status arrived but the body did not: callers report it as an unreadable body.
  co_return Outcome{failed.status, {}, http::failure_description(failed.failure, url)};
}

// ---- Sessions and the tunnel configuration ----

std::string heartbeat_body(json::UtcTime now) {
  boost::json::object o;
  o["last_handshake"] = json::format_rfc3339(now, json::UtcOffsetStyle::PlusZero);
  return json::serialize(o);
}

std::string termination_body(json::UtcTime now) {
  // Marks the row terminated and stamps disconnected_at in the same RFC 3339 form the heartbeat
  // uses for last_handshake.
  boost::json::object o;
  o["disconnected_at"] = json::format_rfc3339(now, json::UtcOffsetStyle::PlusZero);
  o["status"] = "terminated";
  return json::serialize(o);
}

boost::asio::awaitable<Result<boost::json::value>> SupabaseClient::generate_client_config(
    std::string access_token, std::string client_public_key, std::optional<json::Uuid> entry_server_id,
    std::optional<json::Uuid> exit_server_id, std::optional<std::string> bonding_mode) const {
  // Keys in ascending order; absent ones are left out, never sent as null.
  boost::json::object body;
  if (bonding_mode) body["bonding_mode"] = *bonding_mode;
  body["client_public_key"] = client_public_key;
  if (entry_server_id) body["entry_server_id"] = entry_server_id->to_string();
  if (exit_server_id) body["exit_server_id"] = exit_server_id->to_string();

  auto req = request("POST", "/functions/v1/generate-client-config", &access_token, json::serialize(body));
  auto out = co_await send(std::move(req));
  if (!out) co_return std::unexpected(std::move(out.error()));
  // On 2xx the body is only checked to be JSON and handed back as a value; its fields are left to
  // the caller.
  if (is_success(out->status)) {
    if (out->body_error) {
      co_return std::unexpected(network_error("Failed to parse config response: " + *out->body_error));
    }
    auto node = json::parse_strict(out->body);
    if (!node) co_return std::unexpected(node.error().wrap("Failed to parse config response", Error::Code::network));
    co_return json::node_to_value(*node);
  }
  // Only 401 becomes a session expiry, the unauthorized error; any other status is a network
  // error, never marked refused, whose text ends empty after the colon when the body was
  // unreadable.
  if (out->status == 401) co_return std::unexpected(session_expired());
  co_return std::unexpected(network_error("Failed to generate config (" + http::status_text(out->status) +
                                              "): " + out->body));
}

boost::asio::awaitable<Result<void>> SupabaseClient::session_heartbeat(std::string access_token,
                                                                      json::Uuid session_id) const {
  const std::string id = session_id.to_string();
  // Filtered on the id and on status active, so a session already terminated is left as it is.
  auto req = request("PATCH", "/rest/v1/user_sessions?id=eq." + id + "&status=eq.active", &access_token,
                     heartbeat_body(utc_now(*clock_)));
  auto out = co_await send(std::move(req));
  if (!out) co_return std::unexpected(std::move(out.error()));
  // A heartbeat the backend rejects is only logged; only a reply that never arrived is returned as
  // an error.
  if (!is_success(out->status)) {
    CLOG_WARN("supabase", "Session heartbeat failed", {"session_id", id}, {"status", http::status_text(out->status)},
              {"body", out->body});
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> SupabaseClient::terminate_session(std::string access_token,
                                                                      json::Uuid session_id) const {
  const std::string id = session_id.to_string();
  // Filtered on the id alone, so the row is marked terminated whatever its status; as with the
  // heartbeat, a non-2xx status is logged, not returned.
  auto req = request("PATCH", "/rest/v1/user_sessions?id=eq." + id, &access_token, termination_body(utc_now(*clock_)));
  auto out = co_await send(std::move(req));
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (is_success(out->status)) {
    CLOG_INFO("supabase", "Session terminated in database", {"session_id", id});
  } else {
    CLOG_WARN("supabase", "Failed to terminate session", {"session_id", id}, {"status", http::status_text(out->status)},
              {"body", out->body});
  }
  co_return Result<void>{};
}

}  // namespace corvane::supabase
