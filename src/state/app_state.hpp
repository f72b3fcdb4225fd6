#pragma once
// The shared session state and the pending browser sign-ins. These are plain data with their
// operations; the one instance of each lives behind the runtime's AsyncRwLock / AsyncMutex
// (state/shared.hpp), and every write operation below is meant to run under one write guard,
// so a reader sees all of its assignments or none.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "state/records.hpp"

namespace corvane::state {

struct AppState {
  ConnectionState connection_state = ConnectionState::disconnected();
  std::optional<ConnectionInfo> connection;
  std::optional<UserProfile> user;
  std::optional<Subscription> subscription;
  std::vector<RelayServer> servers;
  // In-memory copies; the keychain holds the primary ones.
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;

  // connect, at the start of an attempt.
  void mark_connecting();
  // connect, once the tunnel is up.
  void record_connection(ConnectionInfo info);
  // A connect that failed after mark_connecting: Connected when a tunnel is up (another
  // connect won, or the manager refused with "Already connected"), otherwise Disconnected, so
  // "connecting" never stays behind.
  void restore_after_failed_connect(bool tunnel_up);
  // disconnect, once the tunnel is down; the account and the server list stay.
  void record_disconnection();
  // login, finish_oauth_flow, get_auth_state; a failed subscription load passes none.
  void record_sign_in(UserProfile user, std::optional<Subscription> subscription,
                      std::string access_token, std::string refresh_token);
  // signup; the subscription is left as it is.
  void record_sign_up(UserProfile user, std::string access_token, std::string refresh_token);
  void store_tokens(std::string access_token, std::string refresh_token);
  void store_subscription(Subscription subscription);
  void store_servers(std::vector<RelayServer> servers);
  // logout: everything of the account and the connection goes; the server list stays.
  void clear_for_sign_out();
};

// Pending browser sign-ins: PKCE code challenge -> code verifier. Entries never expire.
struct PkceState {
  std::unordered_map<std::string, std::string> pending;
  std::vector<std::string> order;  // challenges, oldest first

  // A second add with the same challenge replaces the verifier and makes it the newest.
  void add_pending(std::string challenge, std::string verifier);
  // Removes the newest entry and returns its verifier; none when empty. The callback names no
  // entry, and the sign-in the user just finished in the browser is the latest one started.
  std::optional<std::string> take_pending();
};

}  // namespace corvane::state
