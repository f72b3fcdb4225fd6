// The relay server list, and the user's subscription with its fallbacks.
#include "json/codec.hpp"
#include "json/strict.hpp"
#include "supabase/client.hpp"
#include "supabase/internal.hpp"

namespace corvane::supabase {

namespace {

// Only online and degraded servers, sorted by region and then city.
constexpr std::string_view kServersQuery =
    "/rest/v1/relay_servers?select=id,hostname,region,city,country_code,public_ip,wireguard_port,quic_port,"
    "current_clients,max_clients,status,latitude,longitude&status=in.(online,degraded)&order=region,city";

// Shared by the embedded plan in the subscription query and by the free-plan query, so both select
// the same columns.
constexpr std::string_view kPlanColumns =
    "id,name,slug,description,price_monthly,price_yearly,features,max_devices,bandwidth_limit_gb,server_access";

// The value of `key` in an object node, the last one if the key repeats; null for a missing key or
// a non-object node.
const json::Node* member(const json::Node& n, std::string_view key) {
  const auto* obj = n.object();
  if (!obj) return nullptr;
  const json::Node* found = nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

}  // namespace

// Used when neither the user's subscription nor the backend's free plan could be read.
state::Plan builtin_free_plan() {
  state::Plan p;
  p.id = json::Uuid::nil();
  p.name = "Free";
  p.slug = "free";
  p.description = "Basic VPN protection";
  p.price_monthly = 0.0;
  p.price_yearly = 0.0;
  p.features = boost::json::array{"5 GB monthly bandwidth", "1 device", "Standard servers"};
  p.max_devices = 1;
  p.bandwidth_limit_gb = 5;
  p.server_access = "standard";
  return p;
}

// Defaults that fetch_subscription overwrites field by field from a subscription row; for the
// fallbacks they stand as they are.
state::Subscription subscription_shell(state::Plan plan) {
  state::Subscription s;
  s.id = json::Uuid::nil();
  s.plan = std::move(plan);
  s.status = "active";
  s.billing_interval = "monthly";
  s.current_period_end = std::nullopt;
  s.cancel_at_period_end = false;
  return s;
}

// A 401 becomes a session expiry; any other non-2xx a network error with the body excerpt, or
// nothing after the colon when the body was unreadable.
boost::asio::awaitable<Result<std::vector<state::RelayServer>>> SupabaseClient::fetch_servers(
    std::string access_token) const {
  auto req = request("GET", kServersQuery, &access_token, std::nullopt);
  auto out = co_await send(std::move(req));
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (is_success(out->status)) {
    if (out->body_error) {
      co_return std::unexpected(network_error("Failed to parse servers response: " + *out->body_error));
    }
    // A 2xx body that does not read as a list of RelayServer fails as a network error.
    auto servers = json::read<std::vector<state::RelayServer>>(out->body);
    if (!servers) {
      co_return std::unexpected(servers.error().wrap("Failed to parse servers response", Error::Code::network));
    }
    co_return std::move(*servers);
  }
  if (out->status == 401) co_return std::unexpected(session_expired());
  co_return std::unexpected(network_error("Failed to fetch servers (" + http::status_text(out->status) +
                                              "): " + (out->body_error ? std::string() : out->body)));
}

// Tries three sources in turn and ends early only on a missing reply, a first-step 401 or a plan
// that fails to read; every other failure falls to the next source.
boost::asio::awaitable<Result<state::Subscription>> SupabaseClient::fetch_subscription(std::string access_token,
                                                                                      json::Uuid user_id) const {
  // 1. The user's own subscription row with its plan embedded.
  std::string query = "/rest/v1/subscriptions?select=id,status,billing_interval,current_period_end,"
                      "cancel_at_period_end,plan:plans(" +
                      std::string(kPlanColumns) + ")&user_id=eq." + user_id.to_string() +
                      "&status=in.(active,trialing,past_due)&limit=1";
  auto req = request("GET", query, &access_token, std::nullopt);
  auto out = co_await send(std::move(req));
  if (!out) co_return std::unexpected(std::move(out.error()));
  // Checked before the success test so an expired session is reported instead of being hidden
  // behind the free plan.
  if (out->status == 401) co_return std::unexpected(session_expired());
  // Anything else falls through to step 2: another status, an unreadable or non-JSON body, an
  // empty array or a row without a plan. Example: a user with no active subscription gets [] and
  // so the free plan.
  if (is_success(out->status) && !out->body_error) {
    auto node = json::parse_strict(out->body);
    const json::Node::Array* rows = node ? node->array() : nullptr;
    const json::Node* row = rows && !rows->empty() ? &rows->front() : nullptr;
    const json::Node* plan_node = row && row->object() ? member(*row, "plan") : nullptr;
    if (plan_node) {
      // A plan that is present but does not read as a Plan is an error, not a reason to fall back.
      auto plan = json::read_node<state::Plan>(*plan_node);
      if (!plan) co_return std::unexpected(plan.error().wrap("Failed to parse plan", Error::Code::network));
      state::Subscription s = subscription_shell(std::move(*plan));
      // Each field replaces the shell's default only when present with the right type; an id that
      // is not a valid UUID stays nil.
      if (const auto* v = member(*row, "id"); v && v->string()) {
        if (auto id = json::Uuid::parse(*v->string())) s.id = *id;
      }
      if (const auto* v = member(*row, "status"); v && v->string()) s.status = *v->string();
      if (const auto* v = member(*row, "billing_interval"); v && v->string()) s.billing_interval = *v->string();
      if (const auto* v = member(*row, "current_period_end"); v && v->string()) s.current_period_end = *v->string();
      if (const auto* v = member(*row, "cancel_at_period_end"); v && std::holds_alternative<bool>(v->v)) {
        s.cancel_at_period_end = std::get<bool>(v->v);
      }
      co_return s;
    }
  }

  // 2. The backend's free plan.
  std::string plans_query = "/rest/v1/plans?select=" + std::string(kPlanColumns) + "&slug=eq.free&limit=1";
  auto plans_req = request("GET", plans_query, &access_token, std::nullopt);
  auto plans_out = co_await send(std::move(plans_req));
  // A missing reply here is an error, but any failing status, 401 included, or an empty or
  // unreadable list falls to the built-in plan.
  if (!plans_out) co_return std::unexpected(std::move(plans_out.error()));
  if (is_success(plans_out->status) && !plans_out->body_error) {
    auto plans = json::read<std::vector<state::Plan>>(plans_out->body);
    if (plans && !plans->empty()) co_return subscription_shell(std::move(plans->front()));
  }

  // 3. The plan built into the client.
  co_return subscription_shell(builtin_free_plan());
}

}  // namespace corvane::supabase
