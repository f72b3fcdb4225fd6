#pragma once
// The computer's network interface addresses, as the system lists them.
#include <boost/asio/ip/address.hpp>

#include <expected>
#include <string>
#include <vector>

namespace corvane::platform {

struct InterfaceAddress {
  std::string name;
  boost::asio::ip::address address;
};

// One entry per interface and IPv4 or IPv6 address, in the system's order (getifaddrs: the
// same on Linux and macOS). Entries without an address are left out.
std::expected<std::vector<InterfaceAddress>, std::string> list_interface_addresses();

}  // namespace corvane::platform
