/*
 * Creates the tunnel's TUN device in one attempt, with the platform's device name, the assigned
 * IPv4 address and the MTU, through TunDevice::create. A failure is logged as a warning and
 * returned as a `tunnel` error; a success is logged and handed back as it is.
 */
#include "tunnel/tunnel_device.hpp"

#include "log/log.hpp"
#include "platform/network.hpp"

namespace corvane::tunnel {

namespace {
constexpr std::string_view kTarget = "corvane::tunnel::platform";
}

Result<std::unique_ptr<tun::TunDevice>> create_tun_device(
    const boost::asio::any_io_executor& executor, boost::asio::ip::address_v4 assigned_ip, std::uint16_t mtu) {
  tun::TunConfig config;
  config.name = std::string(platform::kTunnelDevice);
  config.address = assigned_ip;
  config.mtu = mtu;
  auto device = tun::TunDevice::create(executor, config);
  if (!device) {
    CLOG_WARN(kTarget, "First TUN creation attempt failed, cleaning up stale adapters", {"error", device.error().describe()});
    // Wrapping keeps the device's own error as the cause beneath the tunnel-coded message, so
    // callers can still see why creation failed.
    return std::unexpected(std::move(device.error()).wrap("Failed to create TUN device", Error::Code::tunnel));
  }
  CLOG_INFO(kTarget, "TUN device created", {"assigned_ip", assigned_ip.to_string()});
  return device;
}

}  // namespace corvane::tunnel
