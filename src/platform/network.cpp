#include "platform/network.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "log/log.hpp"
#include "errors/os_error.hpp"

#if defined(__APPLE__)
#include <net/if.h>
#include <netinet/in.h>

#include "platform/macos/routes_macos.hpp"
#else
#include "platform/linux/network_linux.hpp"
#endif

namespace corvane::platform {

std::unique_ptr<NetworkConfigurator> make_network_configurator(
    std::shared_ptr<runtime::ProcessRunner> runner, NetworkOptions options) {
#if defined(__APPLE__)
  return macos::make_configurator(std::move(runner), std::move(options));
#else
  return linux_net::make_configurator(std::move(runner), std::move(options));
#endif
}

NetResult bind_socket_to_device(int fd, const std::string& device, bool ipv6) {
  // The system takes a NUL-terminated name: one with a NUL inside would name another device.
  if (device.empty() || device.find('\0') != std::string::npos) {
    return std::unexpected("Invalid interface name '" + device + "'");
  }
#if defined(__APPLE__)
  const unsigned index = ::if_nametoindex(device.c_str());
  if (index == 0) return std::unexpected("Failed to resolve interface index for '" + device + "'");
  const std::uint32_t value = index;
  const int rc = ipv6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &value, sizeof value)
                      : ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &value, sizeof value);
  if (rc != 0) {
    return std::unexpected(std::string(ipv6 ? "Failed to set IPV6_BOUND_IF" : "Failed to set IP_BOUND_IF") + " for '" +
                           device + "': " + errors::os_error_text(errno));
  }
  CLOG_DEBUG("corvane::tunnel::bonding", ipv6 ? "macOS: IPV6_BOUND_IF applied" : "macOS: IP_BOUND_IF applied",
             {"interface", device}, {"index", index});
#else
  (void)ipv6;
  const int rc = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                              static_cast<socklen_t>(device.size()));
  if (rc != 0) {
    return std::unexpected("Failed to set SO_BINDTODEVICE for '" + device + "': " + errors::os_error_text(errno));
  }
#endif
  return {};
}

}  // namespace corvane::platform
