#pragma once
// The computer's network interface addresses, as the system lists them.
#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

#include "errors/error.hpp"

namespace corvane::platform {

struct InterfaceAddress {
  std::string name;
  boost::asio::ip::address address;
  // The interface's index at the time of listing (0: it vanished meanwhile). An interface that
  // is removed and created again under the same name gets a new index.
  unsigned if_index = 0;
};

// One entry per interface and IPv4 or IPv6 address, in the system's order (getifaddrs: the
// same on Linux and macOS). Entries without an address are left out.
Result<std::vector<InterfaceAddress>> list_interface_addresses();

// The index of the interface of this name, 0 when there is none.
unsigned interface_index(const std::string& name);

}  // namespace corvane::platform
