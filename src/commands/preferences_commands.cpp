#include "commands/register.hpp"
#include "preferences/preferences.hpp"
#include "runtime/runtime.hpp"

namespace corvane::commands {

using state::AppPreferences;
using state::RecentConnection;

// File work runs on the blocking pool; the page's value is passed on unchanged.
//
// Each awaited result is first held in a named local: g++ 12 mis-handles a temporary with
// small-string buffers in `co_return co_await …` and a lambda built inside the awaited call.
void register_preference_commands(Dispatcher& d) {
  d.add<>("load_preferences", {}, [](const Managed&) -> Task<AppPreferences> {
    AppPreferences prefs = co_await runtime::run_blocking(&preferences::load_preferences_from_disk);
    co_return prefs;
  });
  d.add<AppPreferences>("save_preferences", {"prefs"}, [](const Managed&, AppPreferences prefs) -> Task<void> {
    auto save = [prefs = std::move(prefs)] { return preferences::save_preferences_to_disk(prefs); };
    std::expected<void, errors::AppError> r = co_await runtime::run_blocking(std::move(save));
    co_return r;
  });
  d.add<>("load_favorites", {}, [](const Managed&) -> Task<std::vector<json::Uuid>> {
    std::vector<json::Uuid> ids = co_await runtime::run_blocking(&preferences::load_favorites_from_disk);
    co_return ids;
  });
  d.add<std::vector<json::Uuid>>("save_favorites", {"serverIds"},
                                 [](const Managed&, std::vector<json::Uuid> ids) -> Task<void> {
                                   auto save = [ids = std::move(ids)] { return preferences::save_favorites_to_disk(ids); };
                                   std::expected<void, errors::AppError> r = co_await runtime::run_blocking(std::move(save));
                                   co_return r;
                                 });
  d.add<>("load_recents", {}, [](const Managed&) -> Task<std::vector<RecentConnection>> {
    std::vector<RecentConnection> recents = co_await runtime::run_blocking(&preferences::load_recents_from_disk);
    co_return recents;
  });
  d.add<std::vector<RecentConnection>>(
      "save_recents", {"recents"}, [](const Managed&, std::vector<RecentConnection> recents) -> Task<void> {
        auto save = [recents = std::move(recents)] { return preferences::save_recents_to_disk(recents); };
        std::expected<void, errors::AppError> r = co_await runtime::run_blocking(std::move(save));
        co_return r;
      });
}

}  // namespace corvane::commands
