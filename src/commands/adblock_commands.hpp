#pragma once
// What other commands need of the ad blocker's, without the service's header: logout stops the
// ad blocker as disable_adblock does.
#include <boost/asio/awaitable.hpp>

#include "commands/managed.hpp"

namespace corvane::commands {

// Stops the ad-block service (`m.adblock`, which must be set) under its write lock. Never fails.
boost::asio::awaitable<void> stop_adblock(const Managed& m);

}  // namespace corvane::commands
