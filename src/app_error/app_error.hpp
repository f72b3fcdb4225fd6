#pragma once
// The one error type that reaches the page. Its message is what the user sees; its JSON form is
// that message as one JSON string.
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors/error.hpp"
#include "json/codec.hpp"

namespace corvane::errors {

class AppError {
 public:
  enum class Kind {
    Auth,              // "Authentication failed: {}"
    Network,           // "Network error: {}"
    Tunnel,            // "Tunnel error: {}"
    Keychain,          // "Keychain error: {}"
    AlreadyConnected,  // "Already connected"
    NotConnected,      // "Not connected"
    Config,            // "Config error: {}"
    Unauthorized,      // "Session expired" (HTTP 401: refresh the tokens once, retry once)
    Other,             // the detail alone
  };

  static AppError auth(std::string detail) { return {Kind::Auth, std::move(detail)}; }
  static AppError network(std::string detail) { return {Kind::Network, std::move(detail)}; }
  static AppError tunnel(std::string detail) { return {Kind::Tunnel, std::move(detail)}; }
  static AppError keychain(std::string detail) { return {Kind::Keychain, std::move(detail)}; }
  static AppError already_connected() { return {Kind::AlreadyConnected, {}}; }
  static AppError not_connected() { return {Kind::NotConnected, {}}; }
  static AppError config(std::string detail) { return {Kind::Config, std::move(detail)}; }
  static AppError unauthorized() { return {Kind::Unauthorized, {}}; }
  static AppError other(std::string detail) { return {Kind::Other, std::move(detail)}; }
  // The page's error for a library's: the code picks the fixed text, the message and its
  // causes are the detail; codes without a text of their own give the detail alone.
  static AppError from(const Error& e);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  bool is_unauthorized() const { return kind_ == Kind::Unauthorized; }
  // The text carried by Auth, Network, Tunnel, Keychain, Config and Other (empty otherwise).
  const std::string& detail() const { return detail_; }

  // The fixed prefix followed directly by the detail as stored; the fixed text for the three
  // variants without one.
  std::string message() const;

  // Set by the backend client when the backend itself turned the request down (a 4xx other
  // than a time-out or rate limit), as opposed to being out of reach, timing out or failing
  // on its side. A refused token refresh ends the session; an unreachable backend does not.
  // Never part of the message.
  bool refused() const { return refused_; }
  AppError&& mark_refused() && {
    refused_ = true;
    return std::move(*this);
  }

  // The serialised form: one JSON string holding message().
  boost::json::value to_json_value() const { return boost::json::value(message()); }

 private:
  AppError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
  bool refused_ = false;
};

// A library's result as the page's: the value as it is, the error through AppError::from.
template <class T>
std::expected<T, AppError> to_app(Result<T>&& r) {
  if (!r) return std::unexpected(AppError::from(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

}  // namespace corvane::errors

template <>
struct corvane::json::Codec<corvane::errors::AppError> {
  static boost::json::value write(const corvane::errors::AppError& e) { return e.to_json_value(); }
};

// fmt::format("{}", error) gives the message (log fields, wrapped texts).
template <>
struct fmt::formatter<corvane::errors::AppError> : fmt::formatter<std::string_view> {
  auto format(const corvane::errors::AppError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
