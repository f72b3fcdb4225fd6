#pragma once
// The preference, recents and favourites files in the application data folder
// ({user data dir}/corvane). Nothing is cached: every load reads its file, every save replaces
// it whole. Loads never fail: defaults / empty list on any problem, with a warning logged once
// per file when the file is there but refused (a link, not a regular file, over 1 MiB) or not
// valid; saves return an Error whose text is the user's (code `other`: the page shows it alone).
//
// Saves are crash-safe (temporary file in the same folder, fsync, rename) and serialised per
// file, so a crash or two saves at once never leave a half-written or mixed file.
//
// These are blocking file operations: async callers run them through runtime::run_blocking. The
// `_from`/`_to` forms take the file system, so a test can hand in one that fails.
#include <filesystem>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "platform/files.hpp"
#include "state/records.hpp"

namespace corvane::preferences {

using json::Uuid;
using state::AppPreferences;
using state::RecentConnection;

inline constexpr std::string_view PREFERENCES_FILE = "preferences.json";
inline constexpr std::string_view RECENTS_FILE = "recents.json";
inline constexpr std::string_view FAVORITES_FILE = "favorites.json";

// The data folder, created (0700, owner-only) when missing:
// "Cannot find app data directory" / "Cannot create data directory: {os error text}".
Result<std::filesystem::path> prefs_dir();

AppPreferences load_preferences_from_disk();
Result<void> save_preferences_to_disk(const AppPreferences& prefs);
std::vector<RecentConnection> load_recents_from_disk();
Result<void> save_recents_to_disk(const std::vector<RecentConnection>& recents);
std::vector<Uuid> load_favorites_from_disk();
Result<void> save_favorites_to_disk(const std::vector<Uuid>& server_ids);

// The same operations on an existing folder.
AppPreferences load_preferences_from(const std::filesystem::path& dir,
                                     platform::Files& files = *platform::real_files());
Result<void> save_preferences_to(const std::filesystem::path& dir, const AppPreferences& prefs,
                                 platform::Files& files = *platform::real_files());
std::vector<RecentConnection> load_recents_from(const std::filesystem::path& dir,
                                                platform::Files& files = *platform::real_files());
Result<void> save_recents_to(const std::filesystem::path& dir, const std::vector<RecentConnection>& recents,
                             platform::Files& files = *platform::real_files());
std::vector<Uuid> load_favorites_from(const std::filesystem::path& dir,
                                      platform::Files& files = *platform::real_files());
Result<void> save_favorites_to(const std::filesystem::path& dir, const std::vector<Uuid>& ids,
                               platform::Files& files = *platform::real_files());

// The exact file content a save writes (pretty JSON, no final line break).
std::string preferences_text(const AppPreferences& prefs);

}  // namespace corvane::preferences
