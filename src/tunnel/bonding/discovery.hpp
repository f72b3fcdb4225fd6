#pragma once
// Which local interfaces carry a bonded link, and what a discovery pass changes in the channel
// table. Pure: the interface list comes in, the plan goes out; the bonding layer does the I/O.
#include "platform/interfaces.hpp"
#include "tunnel/bonding/channels.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::tunnel::bonding {

// Keeps the entries that may carry a channel, in the given order, IPv4 and IPv6 alike: no
// loopback address (127.0.0.0/8, ::1), no name beginning with "utun" or "wg" (as written) or
// "tun" (any case), none containing "wintun" (any case). The tunnel's own device is among the
// names removed.
std::vector<platform::InterfaceAddress> filter_interfaces(const std::vector<platform::InterfaceAddress>& addresses);

// The system's interface addresses, filtered; empty when the list cannot be read.
std::vector<platform::InterfaceAddress> discover_interfaces();

// One channel to make: for an interface without one, or in place of `replaces`, whose socket
// no longer fits the interface.
struct DiscoveryStep {
  std::string name;
  boost::asio::ip::address_v4 address;
  unsigned if_index = 0;
  std::optional<std::uint16_t> replaces;
  bool operator==(const DiscoveryStep&) const = default;
};

// One step per interface name with an IPv4 address, in list order, using the name's first IPv4
// address:
//   - no channel of that name: a new channel;
//   - a channel whose socket broke, whose interface index changed (the interface was removed
//     and made again), or whose address the interface no longer has: a new channel in its
//     place;
//   - otherwise (also for a channel whose interface is not listed at all or has only IPv6
//     addresses now) nothing: the channel stays and the monitor will see whether it answers.
// IPv6 entries never make a channel.
std::vector<DiscoveryStep> plan_discovery(const ChannelManager& table,
                                          const std::vector<platform::InterfaceAddress>& found);

}  // namespace corvane::tunnel::bonding
