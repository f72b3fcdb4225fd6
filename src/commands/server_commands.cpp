// The server list, the subscription and the recommended server; the latency probe, the user's
// location and the updater.
#include <boost/asio/this_coro.hpp>

#include "commands/register.hpp"
#include "commands/servers.hpp"
#include "commands/session.hpp"
#include "latency/latency.hpp"
#include "platform/session.hpp"
#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "supabase/client.hpp"
#include "updater/updater.hpp"

namespace corvane::commands {

// The load as a percentage truncated toward zero: 150 clients of 200 gives 75, and 1 of 3 gives
// 33. A max_clients of 0 or below ranks as full at 100.
std::int64_t server_load(const state::RelayServer& s) {
  if (s.max_clients < 1) return 100;
  return std::int64_t{s.current_clients} * 100 / std::int64_t{s.max_clients};
}

// One pass over the list. The strict less-than keeps the earlier of two equal loads, so online
// loads 40, 25, 25 pick the second server. Status must equal "online" exactly, case included.
std::optional<state::RelayServer> recommended_server(const std::vector<state::RelayServer>& servers) {
  const state::RelayServer* best = nullptr;
  std::int64_t best_load = 0;
  for (const auto& s : servers) {
    if (s.status != "online") continue;
    const std::int64_t load = server_load(s);
    if (!best || load < best_load) {
      best = &s;
      best_load = load;
    }
  }
  if (!best) return std::nullopt;
  // Returns a copy, since best points into the caller's vector.
  return *best;
}

namespace {

using errors::AppError;
using state::RelayServer;
using state::Subscription;

asio::awaitable<Result<std::vector<RelayServer>>> fetch_servers_with(
    std::shared_ptr<supabase::SupabaseClient> client, std::string token) {
  auto r = co_await client->fetch_servers(std::move(token));
  co_return r;
}

asio::awaitable<Result<Subscription>> fetch_subscription_with(
    std::shared_ptr<supabase::SupabaseClient> client, json::Uuid user_id, std::string token) {
  auto r = co_await client->fetch_subscription(std::move(token), user_id);
  co_return r;
}

// Runs the listing through with_session_retry, which supplies the token and one refresh on an
// expired session. Only a successful list replaces the servers in AppState, and the write lock is
// released at the end of the inner block before replying.
Task<std::vector<RelayServer>> fetch_servers(const Managed& m) {
  TokenOperation<std::vector<RelayServer>> op = [client = m.supabase](std::string token) {
    return fetch_servers_with(client, std::move(token));
  };
  auto list = co_await with_session_retry(m, std::move(op));
  if (!list) co_return list;
  {
    auto state = co_await m.app_state->write();
    state->store_servers(*list);
  }
  co_return list;
}

// A subscription already held in AppState is returned without asking the backend. Otherwise the
// user's id is read, the fetch runs through with_session_retry, and a success is stored for the
// next call.
Task<Subscription> get_subscription(const Managed& m) {
  {
    auto state = co_await m.app_state->read();
    if (state->subscription) co_return *state->subscription;
  }
  // Without a token or without a user the reply is the same "Not logged in", so the user is
  // looked at first and the policy runs whole.
  json::Uuid user_id;
  {
    auto state = co_await m.app_state->read();
    if (!state->user) co_return std::unexpected(AppError::auth("Not logged in"));
    user_id = state->user->id;
  }
  TokenOperation<Subscription> op = [client = m.supabase, user_id](std::string token) {
    return fetch_subscription_with(client, user_id, std::move(token));
  };
  auto sub = co_await with_session_retry(m, std::move(op));
  if (!sub) co_return sub;
  {
    auto state = co_await m.app_state->write();
    state->store_subscription(*sub);
  }
  co_return sub;
}

Task<std::optional<RelayServer>> get_recommended_server(const Managed& m) {
  auto state = co_await m.app_state->read();
  co_return recommended_server(state->servers);
}

// Copies the server list under the read lock and releases the lock before probing, so it is not
// held across the network round trips.
Task<std::vector<state::ServerLatency>> ping_servers(const Managed& m) {
  std::vector<RelayServer> servers;
  {
    auto state = co_await m.app_state->read();
    servers = state->servers;
  }
  auto results = co_await latency::ping_all_servers(std::move(servers));
  co_return results;
}

// Hands both geolocation addresses from settings to the latency module and maps its Error into an
// AppError.
Task<latency::UserLocation> get_user_location(const Managed& m) {
  auto where = co_await latency::get_user_location(m.supabase->http(), settings::geo_primary_url(),
                                                   settings::geo_fallback_url());
  if (!where) co_return std::unexpected(AppError::from(where.error()));
  co_return std::move(*where);
}

// The updater's failures are whole sentences, shown as they are whatever their code.
AppError update_failure(const Error& e) { return AppError::other(e.describe()); }

Task<updater::UpdateInfo> check_for_updates(const Managed&) {
  auto info = co_await updater::check_for_updates(updater::Config::from_settings());
  if (!info) co_return std::unexpected(update_failure(info.error()));
  co_return std::move(*info);
}

// Called for every progress report from the download; without an app handle the event is dropped.
void emit_progress(std::shared_ptr<AppHandle> app, const updater::DownloadProgress& p) {
  if (!app) return;
  try {
    app->emit(EVENT_UPDATE_DOWNLOAD_PROGRESS, json::to_value(p));
  } catch (...) {
    // A lost progress event never stops the download.
  }
}

// The progress callback shares ownership of the app handle, so the handle stays valid for as long
// as the updater keeps the callback.
Task<std::string> download_update(const Managed& m, std::string download_url, std::string file_name) {
  updater::ProgressFn progress = [app = m.app_handle](const updater::DownloadProgress& p) {
    emit_progress(app, p);
  };
  auto path = co_await updater::download_update(updater::Config::from_settings(), std::move(download_url),
                                                std::move(file_name), std::move(progress));
  if (!path) co_return std::unexpected(update_failure(path.error()));
  co_return std::move(*path);
}

// Blocking: builds a process runner and installs with the desktop session; install_update runs it
// on the blocking pool.
Result<void> install_now(std::string path) {
  runtime::SystemProcessRunner runner;
  return updater::install_update(updater::Config::from_settings(), path, platform::desktop_session(), runner);
}

Task<void> install_update(const Managed&, std::string file_path) {
  std::string path = std::move(file_path);
  // The job owns its copy of the path, since it runs on the blocking pool after this frame
  // suspends.
  auto job = [path = std::move(path)] { return install_now(path); };
  Result<void> done = co_await runtime::run_blocking(std::move(job));
  if (!done) co_return std::unexpected(update_failure(done.error()));
  co_return std::expected<void, AppError>{};
}

}  // namespace

// Each listed name pairs in order with one typed parameter after Managed; downloadUrl and fileName
// feed download_update's two strings.
void register_server_commands(Dispatcher& d) {
  d.add<>("fetch_servers", {}, &fetch_servers);
  d.add<>("get_subscription", {}, &get_subscription);
  d.add<>("get_recommended_server", {}, &get_recommended_server);
  d.add<>("ping_servers", {}, &ping_servers);
  d.add<>("get_user_location", {}, &get_user_location);
  d.add<>("check_for_updates", {}, &check_for_updates);
  d.add<std::string, std::string>("download_update", {"downloadUrl", "fileName"}, &download_update);
  d.add<std::string>("install_update", {"filePath"}, &install_update);
}

}  // namespace corvane::commands
