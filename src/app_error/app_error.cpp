/*
 * Builds the text the page shows for an AppError, and maps a library Error onto one by its code,
 * keeping whether the backend refused the request.
 */
#include "app_error/app_error.hpp"

namespace corvane::errors {

std::string AppError::message() const {
  switch (kind_) {
    case Kind::Auth: return "Authentication failed: " + detail_;
    case Kind::Network: return "Network error: " + detail_;
    case Kind::Tunnel: return "Tunnel error: " + detail_;
    case Kind::Keychain: return "Keychain error: " + detail_;
    case Kind::AlreadyConnected: return "Already connected";
    case Kind::NotConnected: return "Not connected";
    case Kind::Config: return "Config error: " + detail_;
    case Kind::Unauthorized: return "Session expired";
    case Kind::Other: return detail_;
  }
  // This is reached only for a Kind value outside the enumerators, and the detail alone then
  // stands.
  return detail_;
}

AppError AppError::from(const Error& e) {
  using Code = Error::Code;
  AppError out = [&]() -> AppError {
    switch (e.code()) {
      case Code::auth: return auth(e.describe());
      case Code::network: return network(e.describe());
      case Code::tunnel: return tunnel(e.describe());
      case Code::keychain: return keychain(e.describe());
      case Code::config: return config(e.describe());
      // Unauthorized, AlreadyConnected and NotConnected drop the library's description, since
      // their message is fixed text.
      case Code::unauthorized: return unauthorized();
      case Code::already_connected: return already_connected();
      case Code::not_connected: return not_connected();
      default: return other(e.describe());
    }
  }();
  // The refused flag is carried over separately because every factory starts with it cleared.
  if (e.refused()) out.refused_ = true;
  return out;
}

}  // namespace corvane::errors
