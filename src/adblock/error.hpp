#pragma once
// The ad blocker's own error: a message with an optional cause. Commands show only the
// outermost message ("Failed to start adblock: {}" holds `message`); logs show the chain.
#include <memory>
#include <string>
#include <utility>

namespace corvane::adblock {

struct AdblockError {
  std::string message;
  std::shared_ptr<const AdblockError> cause;

  explicit AdblockError(std::string msg) : message(std::move(msg)) {}
  AdblockError(std::string msg, AdblockError inner)
      : message(std::move(msg)), cause(std::make_shared<const AdblockError>(std::move(inner))) {}

  // This error wrapped in a context message.
  AdblockError context(std::string outer) const& { return AdblockError(std::move(outer), *this); }

  // "outer: cause: ..."
  std::string chain() const {
    std::string out = message;
    for (const AdblockError* e = cause.get(); e; e = e->cause.get()) out += ": " + e->message;
    return out;
  }
};

}  // namespace corvane::adblock
