#include "tunnel/bonding/channel_socket.hpp"

#include "platform/network.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace corvane::tunnel::bonding {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {
// Room for a burst on one link while the receive task is away; the system may grant less.
constexpr int kSocketBuffer = 2 * 1024 * 1024;

std::string failed(std::string_view step, const boost::system::error_code& ec) {
  return std::string(step) + ": " + ec.message();
}
}  // namespace

PinFunction system_pin() {
  return [](int fd, const std::string& name) -> std::expected<void, std::string> {
    return platform::bind_socket_to_device(fd, name, false);
  };
}

ChannelSocket::ChannelSocket(Strand strand) : strand_(std::move(strand)), socket_(strand_) {}

ChannelSocket::~ChannelSocket() = default;

std::expected<std::shared_ptr<ChannelSocket>, std::string> ChannelSocket::open(
    const asio::any_io_executor& executor, const std::string& interface_name, ip::address_v4 address,
    const ip::udp::endpoint& aggregator, const PinFunction& pin) {
  std::shared_ptr<ChannelSocket> s(new ChannelSocket(asio::make_strand(executor)));
  auto& sock = s->socket_;
  boost::system::error_code ec;
  sock.open(ip::udp::v4(), ec);
  if (ec) return std::unexpected(failed("Failed to create socket", ec));
  sock.non_blocking(true, ec);
  if (ec) return std::unexpected(failed("Failed to set non-blocking mode", ec));
  sock.set_option(ip::udp::socket::reuse_address(true), ec);
  if (ec) return std::unexpected(failed("Failed to set SO_REUSEADDR", ec));
  sock.bind(ip::udp::endpoint(address, 0), ec);
  if (ec) return std::unexpected(failed("Failed to bind to " + address.to_string(), ec));
  if (pin) {
    if (auto pinned = pin(sock.native_handle(), interface_name); !pinned) return std::unexpected(pinned.error());
  }
  // Larger buffers are a wish, not a condition.
  boost::system::error_code ignored;
  sock.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  sock.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  sock.connect(aggregator, ec);
  if (ec) return std::unexpected(failed("Failed to connect to the aggregator", ec));
  s->local_ = sock.local_endpoint(ignored);
  s->fd_ = sock.native_handle();
  return s;
}

int ChannelSocket::try_send(std::span<const std::uint8_t> datagram) {
  std::lock_guard lk(m_);
  if (closed_) return EBADF;
  for (;;) {
    const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return 0;
    if (errno == EINTR) continue;
    const int err = errno == EWOULDBLOCK ? EAGAIN : errno;
    if (socket_broken_error(err)) mark_broken();
    return err;
  }
}

asio::awaitable<boost::system::error_code> ChannelSocket::wait_readable() {
  auto [ec] = co_await socket_.async_wait(ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  if (!ec && closed()) ec = asio::error::operation_aborted;
  co_return ec;
}

ssize_t ChannelSocket::try_receive(std::span<std::uint8_t> buffer) {
  if (closed()) return -EBADF;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

void ChannelSocket::close() {
  {
    std::lock_guard lk(m_);
    if (closed_) return;
    closed_ = true;
  }
  // The descriptor itself is closed on the strand, where the receive task may be waiting on it.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.close(ec);
  });
}

bool ChannelSocket::closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

bool transient_receive_error(int err) {
  switch (err) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case ENOBUFS:
    case ENOMEM:
    case ETIMEDOUT:
    case EPROTO:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

bool socket_broken_error(int err) { return err == ENODEV || err == ENXIO || err == EBADF || err == EADDRNOTAVAIL; }

}  // namespace corvane::tunnel::bonding
