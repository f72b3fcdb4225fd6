#pragma once
// The tunnel's TUN device `utun99`: created with the assigned address, netmask
// 255.255.255.255, the MTU and brought up; handed to the packet loop, which closes it.
#include "tunnel/packet_loop.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace corvane::tunnel {

// Errors read "Failed to create TUN device: {}".
std::expected<LoopDevice, std::string> create_tun_device(boost::asio::ip::address_v4 assigned_ip,
                                                         std::uint16_t mtu);

}  // namespace corvane::tunnel
