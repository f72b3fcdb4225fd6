#pragma once
// The tunnel's TUN device as the system makes it: on Linux /dev/net/tun (IFF_TUN | IFF_NO_PI)
// configured by ioctl; macOS would need the utun control socket of its SDK, not written here.
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <string>

#include "errors/error.hpp"

namespace corvane::platform {

struct TunSettings {
  std::string name;  // at most 15 characters
  boost::asio::ip::address_v4 address;
  boost::asio::ip::address_v4 netmask;
  std::uint16_t mtu = 0;
};

// Creates the interface, sets address, netmask and MTU and brings it up. Returns its descriptor
// (non-blocking, close-on-exec), which the caller owns: closing it removes the interface. The
// error's message names the step that failed and the system's reason, e.g. "TUNSETIFF:
// Operation not permitted (os error 1)".
Result<int> open_tun_device(const TunSettings& settings);

}  // namespace corvane::platform
