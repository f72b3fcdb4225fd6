/*
 * Builds the readable text of an AppError: a fixed prefix for each kind followed by the detail, or
 * a fixed text for the kinds that carry none.
 */
#include "errors/app_error.hpp"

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
  // This is reached only for a kind value outside the listed enumerators.
  return detail_;
}

}  // namespace corvane::errors
