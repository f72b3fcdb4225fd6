#include "tun/tun_device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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

namespace corvane::tun {

namespace asio = boost::asio;

namespace {

Error sys_error(const char* step) { return Error::from_errno(errno, step); }

// Closes a descriptor on every early return.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

void set_ipv4(sockaddr* sa, const asio::ip::address_v4& a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(a.to_uint());
  std::memcpy(sa, &sin, sizeof sin);
}

}  // namespace

Result<std::unique_ptr<TunDevice>> TunDevice::create(
    const asio::any_io_executor& executor, const TunConfig& config) {
  if (config.name.empty() || config.name.size() >= IFNAMSIZ)
    return std::unexpected(Error(Error::Code::invalid_input,
                                 "interface name must be 1 to " + std::to_string(IFNAMSIZ - 1) + " characters"));

  Fd tun{::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK)};
  if (tun.fd < 0) return std::unexpected(sys_error("open /dev/net/tun"));

  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, config.name.data(), config.name.size());
  if (::ioctl(tun.fd, TUNSETIFF, &ifr) < 0) return std::unexpected(sys_error("TUNSETIFF"));

  Fd ctl{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (ctl.fd < 0) return std::unexpected(sys_error("socket"));

  auto request = [&] {
    ifreq r{};
    std::memcpy(r.ifr_name, config.name.data(), config.name.size());
    return r;
  };
  ifreq r = request();
  set_ipv4(&r.ifr_addr, config.address);
  if (::ioctl(ctl.fd, SIOCSIFADDR, &r) < 0) return std::unexpected(sys_error("SIOCSIFADDR"));
  r = request();
  set_ipv4(&r.ifr_netmask, config.netmask);
  if (::ioctl(ctl.fd, SIOCSIFNETMASK, &r) < 0) return std::unexpected(sys_error("SIOCSIFNETMASK"));
  r = request();
  r.ifr_mtu = config.mtu;
  if (::ioctl(ctl.fd, SIOCSIFMTU, &r) < 0) return std::unexpected(sys_error("SIOCSIFMTU"));
  r = request();
  if (::ioctl(ctl.fd, SIOCGIFFLAGS, &r) < 0) return std::unexpected(sys_error("SIOCGIFFLAGS"));
  r.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(ctl.fd, SIOCSIFFLAGS, &r) < 0) return std::unexpected(sys_error("SIOCSIFFLAGS"));

  asio::posix::stream_descriptor sd(executor, tun.release());
  return std::unique_ptr<TunDevice>(new TunDevice(std::move(sd), config.name, config.mtu));
}

TunDevice::TunDevice(asio::posix::stream_descriptor fd, std::string name, std::uint16_t mtu)
    : fd_(std::move(fd)), name_(std::move(name)), mtu_(mtu) {}

// Closing the descriptor removes the (non-persistent) interface.
TunDevice::~TunDevice() {
  if (released_fd_ >= 0) ::close(released_fd_);
}

asio::awaitable<Result<std::size_t>> TunDevice::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    // Wait first, take second: an abandoned wait leaves the packet on the device.
    auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(packet_io_error(ec));
    const ssize_t n = ::read(fd_.native_handle(), buffer.data(), buffer.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    co_return std::unexpected(packet_io_error(std::error_code(errno, std::system_category())));
  }
}

int TunDevice::release_descriptor() {
  if (released_fd_ < 0 && fd_.is_open()) released_fd_ = fd_.release();
  return released_fd_;
}

Result<std::optional<std::size_t>> TunDevice::try_read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_.native_handle(), buffer.data(), buffer.size());
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return std::unexpected(packet_io_error(std::error_code(errno, std::system_category())));
  }
}

asio::awaitable<Result<void>> TunDevice::write(std::span<const std::uint8_t> packet) {
  for (;;) {
    const ssize_t n = ::write(fd_.native_handle(), packet.data(), packet.size());
    if (n >= 0) {
      // The device takes a packet whole or not at all.
      if (static_cast<std::size_t>(n) != packet.size())
        co_return std::unexpected(packet_io_error(std::make_error_code(std::errc::message_size)));
      co_return Result<void>{};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::unexpected(packet_io_error(std::error_code(errno, std::system_category())));
    auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_write,
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(packet_io_error(ec));
  }
}

}  // namespace corvane::tun
