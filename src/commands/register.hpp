#pragma once
#include "commands/dispatcher.hpp"

namespace corvane::commands {

// Registers every command of the page whose service exists in this build.
void register_app_commands(Dispatcher& dispatcher);

// load_preferences, save_preferences, load_favorites, save_favorites, load_recents,
// save_recents: thin wrappers over the files of the application data folder.
void register_preference_commands(Dispatcher& dispatcher);

}  // namespace corvane::commands
