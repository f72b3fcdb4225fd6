/*
 * Creates a Linux TUN interface and configures it. The /dev/net/tun descriptor is attached to the
 * named interface, then a plain IPv4 datagram socket carries the ioctls that set the address,
 * netmask and MTU and bring the interface up. The caller gets the tun descriptor; any failure
 * closes both descriptors and names the step that failed.
 */
#include "platform/tun.hpp"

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

#include "platform/unique_fd.hpp"

namespace corvane::platform {

namespace {

Error sys_error(const char* step) { return Error::from_errno(errno, step); }

void set_ipv4(sockaddr* sa, const boost::asio::ip::address_v4& a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(a.to_uint());
  std::memcpy(sa, &sin, sizeof sin);
}

}  // namespace

Result<int> open_tun_device(const TunSettings& config) {
  // IFNAMSIZ counts the terminating NUL, so names of up to 15 characters fit, and the zeroed ifreq
  // supplies the NUL.
  if (config.name.empty() || config.name.size() >= IFNAMSIZ)
    return std::unexpected(Error(Error::Code::invalid_input,
                                 "interface name must be 1 to " + std::to_string(IFNAMSIZ - 1) + " characters"));

  UniqueFd tun{::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK)};
  if (tun.get() < 0) return std::unexpected(sys_error("open /dev/net/tun"));

  ifreq ifr{};
  // With IFF_NO_PI, packets are read and written as bare IP, without the packet information header
  // in front.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, config.name.data(), config.name.size());
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) < 0) return std::unexpected(sys_error("TUNSETIFF"));

  const UniqueFd ctl{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (ctl.get() < 0) return std::unexpected(sys_error("socket"));

  // Each ioctl gets a freshly zeroed request holding only the name, so union fields from the
  // previous call never carry over.
  auto request = [&] {
    ifreq r{};
    std::memcpy(r.ifr_name, config.name.data(), config.name.size());
    return r;
  };
  ifreq r = request();
  set_ipv4(&r.ifr_addr, config.address);
  if (::ioctl(ctl.get(), SIOCSIFADDR, &r) < 0) return std::unexpected(sys_error("SIOCSIFADDR"));
  r = request();
  set_ipv4(&r.ifr_netmask, config.netmask);
  if (::ioctl(ctl.get(), SIOCSIFNETMASK, &r) < 0) return std::unexpected(sys_error("SIOCSIFNETMASK"));
  r = request();
  r.ifr_mtu = config.mtu;
  if (::ioctl(ctl.get(), SIOCSIFMTU, &r) < 0) return std::unexpected(sys_error("SIOCSIFMTU"));
  r = request();
  // The flags are read first so that raising IFF_UP and IFF_RUNNING keeps those already set.
  if (::ioctl(ctl.get(), SIOCGIFFLAGS, &r) < 0) return std::unexpected(sys_error("SIOCGIFFLAGS"));
  r.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(ctl.get(), SIOCSIFFLAGS, &r) < 0) return std::unexpected(sys_error("SIOCSIFFLAGS"));

  // release gives the descriptor to the caller, who must close it.
  return tun.release();
}

}  // namespace corvane::platform
