/*
 * Creates the tunnel's TUN device in IFF_TUN | IFF_NO_PI mode under the platform's fixed name,
 * then configures it through a separate AF_INET datagram control socket: address, a single-host
 * netmask, the MTU and the up flags. Each step that fails returns its own label with the strerror
 * text, and the device descriptor is closed on every failure after it was opened.
 */
#include "tunnel/tun_platform.hpp"

#include "log/log.hpp"
#include "platform/network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace corvane::tunnel {

namespace {
constexpr std::string_view kTarget = "corvane::tunnel::platform";

// Closes the descriptor when it leaves scope; copying is deleted so it is closed only once.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::expected<void, std::string> configure(const char* name, boost::asio::ip::address_v4 ip, std::uint16_t mtu) {
  Fd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (ctl.fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  ifreq ifr{};
  // ifr is zeroed first and at most IFNAMSIZ - 1 bytes are copied, so the name always ends in a
  // zero byte; a longer name is cut short.
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  // Every call reuses the same ifr, overwriting its address field; the address is converted from
  // host to network byte order before the ioctl.
  auto set_addr = [&](unsigned long req, std::uint32_t host_order, const char* what) -> std::expected<void, std::string> {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(host_order);
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    if (::ioctl(ctl.fd, req, &ifr) != 0) return std::unexpected(std::string(what) + ": " + std::strerror(errno));
    return {};
  };
  if (auto r = set_addr(SIOCSIFADDR, ip.to_uint(), "set address"); !r) return r;
  if (auto r = set_addr(SIOCSIFNETMASK, 0xFFFFFFFFu, "set netmask"); !r) return r;
  ifr.ifr_mtu = mtu;
  if (::ioctl(ctl.fd, SIOCSIFMTU, &ifr) != 0) return std::unexpected(std::string("set MTU: ") + std::strerror(errno));
  // The flags are read back first because ifreq keeps the address, MTU and flags in one union, and
  // OR-ing in the up flags keeps the ones already set.
  if (::ioctl(ctl.fd, SIOCGIFFLAGS, &ifr) != 0) return std::unexpected(std::string("get flags: ") + std::strerror(errno));
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(ctl.fd, SIOCSIFFLAGS, &ifr) != 0) return std::unexpected(std::string("bring up: ") + std::strerror(errno));
  return {};
}

std::expected<int, std::string> open_tun(boost::asio::ip::address_v4 ip, std::uint16_t mtu) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string("/dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  const std::string name(platform::kTunnelDevice);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // errno is saved before close, which may overwrite it.
    const int e = errno;
    ::close(fd);
    return std::unexpected(name + ": " + std::strerror(e));
  }
  if (auto r = configure(name.c_str(), ip, mtu); !r) {
    ::close(fd);
    return std::unexpected(r.error());
  }
  return fd;
}
}  // namespace

std::expected<LoopDevice, std::string> create_tun_device(boost::asio::ip::address_v4 assigned_ip, std::uint16_t mtu) {
  auto fd = open_tun(assigned_ip, mtu);
  if (!fd) {
    CLOG_WARN(kTarget, "First TUN creation attempt failed, cleaning up stale adapters", {"error", fd.error()});
    return std::unexpected("Failed to create TUN device: " + fd.error());
  }
  CLOG_INFO(kTarget, "TUN device created", {"assigned_ip", assigned_ip.to_string()});
  // The shared owner's deleter closes the descriptor once, when the last holder lets it go.
  auto owner = std::shared_ptr<int>(new int(*fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  return LoopDevice{owner, *fd};
}

}  // namespace corvane::tunnel
