/*
 * Opens the platform's TUN descriptor and wraps it in an Asio stream descriptor, so the packet
 * loop can move whole packets as coroutines. read waits for readability before calling read(2),
 * write calls write(2) first and waits only when the device is full, and try_read never waits.
 * release_descriptor takes the descriptor out of Asio's hands; after that the destructor closes
 * it, and before that the stream_descriptor member does.
 */
#include "tun/tun_device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cerrno>

#include "platform/tun.hpp"

namespace corvane::tun {

namespace asio = boost::asio;

Result<std::unique_ptr<TunDevice>> TunDevice::create(
    const asio::any_io_executor& executor, const TunConfig& config) {
  auto tun = platform::open_tun_device({config.name, config.address, config.netmask, config.mtu});
  // The platform's error is passed on unchanged, so its message still names the step that failed.
  if (!tun) return std::unexpected(std::move(tun.error()));
  // From here the stream_descriptor owns the descriptor and closes it when destroyed, unless it is
  // released first.
  asio::posix::stream_descriptor sd(executor, *tun);
  return std::unique_ptr<TunDevice>(new TunDevice(std::move(sd), config.name, config.mtu));
}

TunDevice::TunDevice(asio::posix::stream_descriptor fd, std::string name, std::uint16_t mtu)
    : fd_(std::move(fd)), name_(std::move(name)), mtu_(mtu) {}

// Closing the descriptor removes the (non-persistent) interface.
TunDevice::~TunDevice() {
  // Only a released descriptor needs closing here; an unreleased one is closed by fd_'s own
  // destructor.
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
    // Readiness that yields no packet goes back to waiting instead of failing.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    co_return std::unexpected(packet_io_error(std::error_code(errno, std::system_category())));
  }
}

int TunDevice::release_descriptor() {
  // Repeat calls return the same number, since fd_ is no longer open after release; -1 when fd_
  // was never open.
  if (released_fd_ < 0 && fd_.is_open()) released_fd_ = fd_.release();
  return released_fd_;
}

Result<std::optional<std::size_t>> TunDevice::try_read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_.native_handle(), buffer.data(), buffer.size());
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    // EAGAIN means the queue is empty, which is not an error: the caller gets an empty optional.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return std::unexpected(packet_io_error(std::error_code(errno, std::system_category())));
  }
}

asio::awaitable<Result<void>> TunDevice::write(std::span<const std::uint8_t> packet) {
  for (;;) {
    // Writing first means the common case costs no wait.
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
    // The device reported itself full: wait until it is writable, then send the whole packet
    // again.
    auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_write,
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(packet_io_error(ec));
  }
}

}  // namespace corvane::tun
