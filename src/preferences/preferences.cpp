/*
 * Loads and saves the preference, recents and favourites records as JSON files in one folder,
 * going through the Files object handed in. Every load goes through read(), which turns a missing
 * file into the caller's default silently, and any other read or conversion failure into the
 * default plus one warning per file. Every save goes through write(), which replaces the file
 * while holding that file's own mutex. The _disk forms look up the folder with prefs_dir on each
 * call and pass it to the _from/_to forms.
 */
#include "preferences/preferences.hpp"

#include <cerrno>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "log/log.hpp"
#include "platform/paths.hpp"
#include "errors/os_error.hpp"

namespace corvane::preferences {
namespace {

// One lock per file, so two saves of one file never run at the same time.
std::mutex& file_lock(const std::filesystem::path& file) {
  // Guards only the map: the per-file mutex it hands out is locked by the caller after this lock
  // is released. Entries are never erased, so a returned reference stays valid for the rest of the
  // process.
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(registry_mutex);
  // The key is the path's lexical form only, so "d/./recents.json" and "d/recents.json" share one
  // mutex, while no link is followed; operator[] inserts an empty slot on first use.
  auto& slot = locks[file.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Result<void> write(platform::Files& files, const std::filesystem::path& dir, std::string_view name,
                   const boost::json::value& value) {
  // Writing a record cannot fail: the writer has a form for every value (non-finite numbers
  // become null), so "Cannot serialize {}: {}" has no cause to report here.
  std::string text = json::serialize_pretty(value);
  auto file = dir / name;
  std::lock_guard guard(file_lock(file));
  // On failure the Files error's own text is dropped and the message is rebuilt from its errno,
  // which the returned Error also keeps.
  auto r = files.replace(file, text, 0644);
  if (!r)
    return std::unexpected(Error(Error::Code::other, "Cannot write " + std::string(name) + ": " +
                                                         errors::os_error_text(r.error().os_errno()))
                               .with_errno(r.error().os_errno()));
  return {};
}

// A file that is there but unusable reads as the defaults, and the next save replaces it: say
// so once per file, not at every load.
void warn_once(const std::filesystem::path& file, const std::string& why) {
  static std::mutex m;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(m);
    // insert reports false for a file already in the set, so each file warns at most once per
    // process; the log call runs after the mutex is released.
    if (!warned.insert(file.lexically_normal().string()).second) return;
  }
  CLOG_WARN("preferences", "Ignoring an unreadable file; defaults are used until the next save",
            {"file", file.string()}, {"error", why});
}

template <class T>
std::optional<T> read(platform::Files& files, const std::filesystem::path& dir, std::string_view name,
                      platform::DataFileKind kind) {
  const auto file = dir / name;
  auto text = files.read(file, kind);
  if (!text) {
    // ENOENT is the ordinary no-file-yet case and stays silent; any other errno is warned once.
    if (text.error().os_errno() != ENOENT) warn_once(file, errors::os_error_text(text.error().os_errno()));
    return std::nullopt;
  }
  // Text that json::read cannot turn into T warns with the converter's message.
  auto value = json::read<T>(*text);
  if (!value) {
    warn_once(file, value.error().message());
    return std::nullopt;
  }
  return std::move(*value);
}

}  // namespace

// Runs on each _disk call, so a folder removed between calls is made again by the next one.
Result<std::filesystem::path> prefs_dir() {
  auto base = platform::user_data_dir();
  if (!base) return std::unexpected(Error(Error::Code::other, "Cannot find app data directory"));
  auto dir = *base / "corvane";
  // Not a wrap: this message is the whole sentence, the reason included, as its callers read it.
  if (auto ok = platform::ensure_private_dir(dir); !ok)
    return std::unexpected(Error(Error::Code::other, "Cannot create data directory: " + ok.error().describe()));
  return dir;
}

std::string preferences_text(const AppPreferences& prefs) { return json::to_json_pretty(prefs); }

AppPreferences load_preferences_from(const std::filesystem::path& dir, platform::Files& files) {
  return read<AppPreferences>(files, dir, PREFERENCES_FILE, platform::DataFileKind::Preferences)
      .value_or(AppPreferences::defaults());
}
Result<void> save_preferences_to(const std::filesystem::path& dir, const AppPreferences& prefs,
                                 platform::Files& files) {
  return write(files, dir, PREFERENCES_FILE, json::to_value(prefs));
}
std::vector<RecentConnection> load_recents_from(const std::filesystem::path& dir, platform::Files& files) {
  return read<std::vector<RecentConnection>>(files, dir, RECENTS_FILE, platform::DataFileKind::Recents)
      .value_or(std::vector<RecentConnection>{});
}
Result<void> save_recents_to(const std::filesystem::path& dir, const std::vector<RecentConnection>& recents,
                             platform::Files& files) {
  return write(files, dir, RECENTS_FILE, json::to_value(recents));
}
std::vector<Uuid> load_favorites_from(const std::filesystem::path& dir, platform::Files& files) {
  return read<std::vector<Uuid>>(files, dir, FAVORITES_FILE, platform::DataFileKind::Favourites)
      .value_or(std::vector<Uuid>{});
}
Result<void> save_favorites_to(const std::filesystem::path& dir, const std::vector<Uuid>& ids, platform::Files& files) {
  return write(files, dir, FAVORITES_FILE, json::to_value(ids));
}

AppPreferences load_preferences_from_disk() {
  auto dir = prefs_dir();
  // A failing prefs_dir is not logged: the load falls back to defaults, while the save forms below
  // return prefs_dir's error as it is.
  return dir ? load_preferences_from(*dir) : AppPreferences::defaults();
}
Result<void> save_preferences_to_disk(const AppPreferences& prefs) {
  auto dir = prefs_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return save_preferences_to(*dir, prefs);
}
std::vector<RecentConnection> load_recents_from_disk() {
  auto dir = prefs_dir();
  return dir ? load_recents_from(*dir) : std::vector<RecentConnection>{};
}
Result<void> save_recents_to_disk(const std::vector<RecentConnection>& recents) {
  auto dir = prefs_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return save_recents_to(*dir, recents);
}
std::vector<Uuid> load_favorites_from_disk() {
  auto dir = prefs_dir();
  return dir ? load_favorites_from(*dir) : std::vector<Uuid>{};
}
Result<void> save_favorites_to_disk(const std::vector<Uuid>& ids) {
  auto dir = prefs_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return save_favorites_to(*dir, ids);
}

}  // namespace corvane::preferences
