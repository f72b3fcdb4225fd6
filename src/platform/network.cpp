#include "platform/network.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "runtime/os_error.hpp"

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
#if defined(__APPLE__)
  const unsigned index = ::if_nametoindex(device.c_str());
  if (index == 0) return std::unexpected("no interface " + device);
  const int rc = ipv6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &index, sizeof index)
                      : ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index);
#else
  (void)ipv6;
  const int rc = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                              static_cast<socklen_t>(device.size()));
#endif
  if (rc != 0) return std::unexpected(runtime::os_error_text("cannot pin the socket to " + device, errno));
  return {};
}

}  // namespace corvane::platform
