#pragma once
#include "commands/dispatcher.hpp"

namespace corvane::commands {

// Registers every command of the page whose service exists in this build.
void register_app_commands(Dispatcher& dispatcher);

// load_preferences, save_preferences, load_favorites, save_favorites, load_recents,
// save_recents: thin wrappers over the files of the application data folder.
void register_preference_commands(Dispatcher& dispatcher);

// login, signup, start_oauth_flow, finish_oauth_flow, get_auth_state, refresh_auth_token.
void register_account_commands(Dispatcher& dispatcher);

// fetch_servers, get_subscription, get_recommended_server, ping_servers, get_user_location,
// check_for_updates, download_update, install_update.
void register_server_commands(Dispatcher& dispatcher);

// connect, disconnect, get_connection_status, logout (needs the tunnel manager).
void register_connection_commands(Dispatcher& dispatcher);

// get_bonding_status, toggle_channel_enabled, set_bonding_mode, get_local_interfaces.
void register_bonding_commands(Dispatcher& dispatcher);

// The ad blocker's fifteen commands (need the ad-block service).
void register_adblock_commands(Dispatcher& dispatcher);

}  // namespace corvane::commands
