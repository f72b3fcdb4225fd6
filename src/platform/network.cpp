#include "platform/network.hpp"

namespace corvane::platform {

NetResult bind_socket_to_device(int fd, const std::string& device, bool ipv6) {
  // The system takes a NUL-terminated name: one with a NUL inside would name another device.
  if (device.empty() || device.find('\0') != std::string::npos) {
    return std::unexpected(Error(Error::Code::invalid_input, "Invalid interface name '" + device + "'"));
  }
  return detail::pin_socket_to_device(fd, device, ipv6);
}

}  // namespace corvane::platform
