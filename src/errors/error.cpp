/*
 * Builds corvane::Error values from OS error numbers and error codes, wraps them as causes of
 * outer errors, and joins the cause chain into one line. wrap moves the current error into a
 * shared, immutable cause, and describe walks those causes outermost first. code_name gives each
 * Code a stable identifier string.
 */
#include "errors/error.hpp"

#include <ostream>

#include "errors/os_error.hpp"

namespace corvane {

Error Error::from_errno(int err, std::string_view what, Code code) {
  return Error(code, errors::os_error_text(what, err)).with_errno(err);
}

Error Error::from_error_code(const std::error_code& ec, std::string_view what, Code code) {
  std::string message(what);
  // With an empty `what` there is no leading ": ".
  if (!message.empty()) message += ": ";
  message += errors::os_error_text(ec);
  Error e(code, std::move(message));
  // Only system and generic categories carry an errno; codes from other categories leave os_errno
  // at 0.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) e.os_errno_ = ec.value();
  return e;
}

Error Error::wrap(std::string context, Code code) && {
  Error outer(code, std::move(context));
  // The errno and refused flag are carried outward, so the outermost error answers os_errno() and
  // refused() on its own.
  outer.os_errno_ = os_errno_;
  outer.refused_ = refused_;
  // *this is moved into the cause, so the chain is shared by every copy of outer and is never
  // changed.
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

std::string Error::describe() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    // A cause with an empty message adds no text, so it does not produce a doubled ": " separator.
    if (c->message_.empty()) continue;
    if (!out.empty()) out += ": ";
    out += c->message_;
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.describe(); }

std::string_view code_name(Error::Code code) {
  switch (code) {
    case Error::Code::other: return "other";
    case Error::Code::invalid_input: return "invalid_input";
    case Error::Code::not_found: return "not_found";
    case Error::Code::io: return "io";
    case Error::Code::network: return "network";
    case Error::Code::protocol: return "protocol";
    case Error::Code::auth: return "auth";
    case Error::Code::unauthorized: return "unauthorized";
    case Error::Code::tunnel: return "tunnel";
    case Error::Code::keychain: return "keychain";
    case Error::Code::config: return "config";
    case Error::Code::already_connected: return "already_connected";
    case Error::Code::not_connected: return "not_connected";
    case Error::Code::cancelled: return "cancelled";
    case Error::Code::unsupported: return "unsupported";
  }
  return "other";
}

}  // namespace corvane
