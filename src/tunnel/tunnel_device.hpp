#pragma once
// The tunnel's TUN device `utun99`: created with the assigned address, netmask
// 255.255.255.255, the MTU and brought up; handed to the packet loop, which closes it.
#include "tun/tun_device.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <memory>

namespace corvane::tunnel {

// One attempt. An error (`tunnel`) reads "Failed to create TUN device: " and the device's error.
Result<std::unique_ptr<tun::TunDevice>> create_tun_device(
    const boost::asio::any_io_executor& executor, boost::asio::ip::address_v4 assigned_ip, std::uint16_t mtu);

}  // namespace corvane::tunnel
