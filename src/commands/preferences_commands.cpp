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
// The save handlers are plain functions returning the blocking job's awaitable, so no lambda
// coroutine init-captures its own parameter (another g++ 12 trap).
void register_preference_commands(Dispatcher& d) {
  d.add<>("load_preferences", {}, [](const Managed&) -> Task<AppPreferences> {
    AppPreferences prefs = co_await runtime::run_blocking(&preferences::load_preferences_from_disk);
    co_return prefs;
  });
  d.add<AppPreferences>("save_preferences", {"prefs"}, [](const Managed&, AppPreferences prefs) -> Task<void> {
    return runtime::run_blocking(
        [prefs = std::move(prefs)] { return errors::to_app(preferences::save_preferences_to_disk(prefs)); });
  });
  d.add<>("load_favorites", {}, [](const Managed&) -> Task<std::vector<json::Uuid>> {
    std::vector<json::Uuid> ids = co_await runtime::run_blocking(&preferences::load_favorites_from_disk);
    co_return ids;
  });
  d.add<std::vector<json::Uuid>>("save_favorites", {"serverIds"},
                                 [](const Managed&, std::vector<json::Uuid> ids) -> Task<void> {
                                   return runtime::run_blocking([ids = std::move(ids)] {
                                     return errors::to_app(preferences::save_favorites_to_disk(ids));
                                   });
                                 });
  d.add<>("load_recents", {}, [](const Managed&) -> Task<std::vector<RecentConnection>> {
    std::vector<RecentConnection> recents = co_await runtime::run_blocking(&preferences::load_recents_from_disk);
    co_return recents;
  });
  d.add<std::vector<RecentConnection>>(
      "save_recents", {"recents"}, [](const Managed&, std::vector<RecentConnection> recents) -> Task<void> {
        return runtime::run_blocking(
            [recents = std::move(recents)] { return errors::to_app(preferences::save_recents_to_disk(recents)); });
      });
}

}  // namespace corvane::commands
