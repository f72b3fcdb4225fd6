/*
 * Implements AppState's transitions as plain member assignments, and PkceState's pending sign-ins
 * as an unordered map from challenge to verifier plus a vector of challenges, oldest first, so
 * that the newest can be taken.
 */
#include "state/app_state.hpp"

namespace corvane::state {

void AppState::mark_connecting() { connection_state = ConnectionState::connecting(); }

void AppState::record_connection(ConnectionInfo info) {
  connection_state = ConnectionState::connected();
  connection = std::move(info);
}

void AppState::restore_after_failed_connect(bool tunnel_up) {
  connection_state = tunnel_up ? ConnectionState::connected() : ConnectionState::disconnected();
}

void AppState::record_disconnection() {
  connection_state = ConnectionState::disconnected();
  connection.reset();
}

void AppState::record_sign_in(UserProfile u, std::optional<Subscription> s, std::string access,
                              std::string refresh) {
  user = std::move(u);
  subscription = std::move(s);
  access_token = std::move(access);
  refresh_token = std::move(refresh);
}

void AppState::record_sign_up(UserProfile u, std::string access, std::string refresh) {
  user = std::move(u);
  access_token = std::move(access);
  refresh_token = std::move(refresh);
}

void AppState::store_tokens(std::string access, std::string refresh) {
  access_token = std::move(access);
  refresh_token = std::move(refresh);
}

void AppState::store_subscription(Subscription s) { subscription = std::move(s); }

void AppState::store_servers(std::vector<RelayServer> list) { servers = std::move(list); }

void AppState::clear_for_sign_out() {
  user.reset();
  subscription.reset();
  access_token.reset();
  refresh_token.reset();
  connection.reset();
  connection_state = ConnectionState::disconnected();
}

void PkceState::add_pending(std::string challenge, std::string verifier) {
  // Erasing any earlier copy before appending keeps each challenge in order at most once: adding
  // A, then B, then A again leaves order B, A, so take_pending returns A's latest verifier.
  std::erase(order, challenge);
  order.push_back(challenge);
  pending.insert_or_assign(std::move(challenge), std::move(verifier));
}

std::optional<std::string> PkceState::take_pending() {
  while (!order.empty()) {
    std::string challenge = std::move(order.back());
    order.pop_back();
    auto it = pending.find(challenge);
    // A challenge with no map entry is skipped, and the loop moves on to the next older one.
    if (it == pending.end()) continue;
    std::string verifier = std::move(it->second);
    pending.erase(it);
    return verifier;
  }
  // Once order is empty, any map entries still left are dropped too, so both containers end empty
  // together.
  pending.clear();
  return std::nullopt;
}

}  // namespace corvane::state
