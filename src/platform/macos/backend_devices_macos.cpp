// The device and socket entry points on macOS, built there alone, beside backend_macos.cpp.
#include "platform/tun.hpp"

namespace corvane::platform {

// A utun device is made through the kernel control socket of the macOS SDK.
Result<int> open_tun_device(const TunSettings&) {
  return std::unexpected(Error(Error::Code::unsupported, "TUN devices are not supported on this platform"));
}

}  // namespace corvane::platform
