/*
 * Makes and drives the UDP socket of one bonded link. open builds it in steps (non-blocking,
 * address reuse, bind to the interface address with port 0, optional pin, receive buffer, connect,
 * offloads, minimum send buffer) and returns the first failing step as a network error; adopt
 * wraps a descriptor made elsewhere. Sends and the closed flag share one mutex, so a send either
 * sees the flag and returns EBADF or finishes on a descriptor that is still open. Receiving runs
 * on the socket's strand, and close posts the real descriptor close there after setting the flag,
 * which wakes a waiting receive task with an error.
 */
#include "tunnel/bonding/channel_socket.hpp"

#include "platform/network.hpp"
#include "platform/udp_messages.hpp"
#include "tunnel/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvane::tunnel::bonding {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {
// Room for a burst on one link while the receive task is away; the system may grant less.
constexpr int kReceiveBuffer = 2 * 1024 * 1024;
// A control datagram refused by a full buffer goes out with the limit raised by this much.
constexpr int kControlRoom = 16 * 1024;

// The error text is the failing step, a colon, then the system's message for ec.
Error failed(std::string_view step, const boost::system::error_code& ec) {
  return Error(Error::Code::network, std::string(step) + ": " + ec.message());
}
}  // namespace

PinFunction system_pin() {
  return [](int fd, const std::string& name) -> Result<void> {
    auto pinned = platform::bind_socket_to_device(fd, name, false);
    // A platform failure becomes a network error that keeps the system errno.
    if (!pinned) return std::unexpected(Error(Error::Code::network, pinned.error().message()).with_errno(pinned.error().os_errno()));
    return {};
  };
}

ChannelSocket::ChannelSocket(Strand strand) : strand_(std::move(strand)), socket_(strand_) {}

ChannelSocket::~ChannelSocket() = default;

Result<std::shared_ptr<ChannelSocket>> ChannelSocket::open(
    const asio::any_io_executor& executor, const std::string& interface_name, ip::address_v4 address,
    const ip::udp::endpoint& aggregator, const PinFunction& pin) {
  // The constructor is private, so make_shared cannot reach it; each socket gets its own strand on
  // the executor, where receive waits and the posted close run.
  std::shared_ptr<ChannelSocket> s(new ChannelSocket(asio::make_strand(executor)));
  auto& sock = s->socket_;
  boost::system::error_code ec;
  sock.open(ip::udp::v4(), ec);
  if (ec) return std::unexpected(failed("Failed to create socket", ec));
  sock.non_blocking(true, ec);
  if (ec) return std::unexpected(failed("Failed to set non-blocking mode", ec));
  sock.set_option(ip::udp::socket::reuse_address(true), ec);
  if (ec) return std::unexpected(failed("Failed to set SO_REUSEADDR", ec));
  // Port 0 lets the system pick the port; binding to the interface's own address fixes the source
  // address of the link.
  sock.bind(ip::udp::endpoint(address, 0), ec);
  if (ec) return std::unexpected(failed("Failed to bind to " + address.to_string(), ec));
  // An empty pin function skips pinning; a pin error is returned as the pin function gave it.
  if (pin) {
    if (auto pinned = pin(sock.native_handle(), interface_name); !pinned) return std::unexpected(std::move(pinned.error()));
  }
  // Larger buffers are a wish, not a condition.
  boost::system::error_code ignored;
  sock.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ignored);
  // Connecting fixes the peer, so plain send works and the system hands this socket only the
  // aggregator's datagrams.
  sock.connect(aggregator, ec);
  if (ec) return std::unexpected(failed("Failed to connect to the aggregator", ec));
  // The error is ignored here, so local_ may stay a default endpoint.
  s->local_ = sock.local_endpoint(ignored);
  s->fd_ = sock.native_handle();
  const auto offloads = enable_offloads(s->fd_);
  s->gso_ = offloads.gso;
  s->gro_ = offloads.gro;
  // send_buffer_ starts at 0, so this first call always reaches the system.
  s->set_send_buffer(SEND_BUFFER_MIN);
  return s;
}

Result<std::shared_ptr<ChannelSocket>> ChannelSocket::adopt(const asio::any_io_executor& executor, int fd) {
  std::shared_ptr<ChannelSocket> s(new ChannelSocket(asio::make_strand(executor)));
  boost::system::error_code ec;
  s->socket_.assign(ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(failed("Failed to take over the socket", ec));
  }
  s->socket_.non_blocking(true, ec);
  if (ec) return std::unexpected(failed("Failed to set non-blocking mode", ec));
  s->fd_ = fd;
  return s;
}

int send_buffer_for(std::uint64_t throughput_bps) {
  // Bits per second / 8 gives bytes per second, and / 250 gives 4 ms of them. Example: 100 Mbit/s
  // gives 100000000 / 8 / 250 = 50000 bytes, within bounds; 1 Mbit/s gives 500, raised to
  // SEND_BUFFER_MIN (16384).
  const std::uint64_t four_ms = throughput_bps / 8 / 250;
  return static_cast<int>(std::clamp<std::uint64_t>(four_ms, SEND_BUFFER_MIN, SEND_BUFFER_MAX));
}

void ChannelSocket::set_send_buffer(int bytes) {
  std::lock_guard lk(m_);
  // A repeated size makes no system call; after close the descriptor may be gone, so nothing is
  // set.
  if (closed_ || bytes == send_buffer_) return;
  // Past the system's cap where the process may (a fast link), else as much as it allows.
  platform::set_send_buffer_size(fd_, bytes);
  send_buffer_ = bytes;
}

int ChannelSocket::send_buffer() const {
  std::lock_guard lk(m_);
  return send_buffer_;
}

int ChannelSocket::try_send_control(std::span<const std::uint8_t> datagram) {
  const int err = try_send(datagram);
  // Only a full buffer gets a second try; success, EBADF and other errors return as the plain send
  // gave them.
  if (err != EAGAIN) return err;
  std::lock_guard lk(m_);
  if (closed_) return EBADF;
  // Example: a limit of 16384 bytes becomes 32768 for this one datagram.
  const int raised = send_buffer_ + kControlRoom;
  // If the system refuses the raise, the datagram is dropped as EAGAIN, like a plain full buffer.
  if (!platform::set_send_buffer_size(fd_, raised)) return EAGAIN;
  ssize_t n;
  // This runs under the same lock as data sends, so no data send slips in while the limit is
  // raised.
  do n = ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  const int result = n >= 0 ? 0 : (errno == EWOULDBLOCK ? EAGAIN : errno);
  // The limit goes back whether or not the send worked, so data keeps the short queue.
  platform::set_send_buffer_size(fd_, send_buffer_);
  return result;
}

int ChannelSocket::try_send(std::span<const std::uint8_t> datagram) {
  std::lock_guard lk(m_);
  if (closed_) return EBADF;
  for (;;) {
    const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return 0;
    if (errno == EINTR) continue;
    const int err = errno == EWOULDBLOCK ? EAGAIN : errno;
    // Errors showing the interface is gone mark the socket broken, so the next discovery pass
    // replaces its channel.
    if (socket_broken_error(err)) mark_broken();
    return err;
  }
}

void ChannelSocket::try_send_batch(UdpSendBatch& batch, std::span<int> results) {
  std::lock_guard lk(m_);
  const std::size_t n = std::min(batch.size(), results.size());
  // Filling starts at done(), so results before an earlier resume keep their values; each index is
  // written once. Example: five messages, the third refused: done() is 3, results 0 and 1 get 0,
  // result 2 the error, and sending resumes at index 3.
  std::size_t from = batch.done();
  auto fill = [&](std::size_t to, int value) {
    for (; from < to && from < n; ++from) results[from] = value;
  };
  if (closed_) {
    fill(n, EBADF);
    return;
  }
  for (;;) {
    const auto p = batch.send_some(fd_);
    const std::size_t at = batch.done();
    switch (p.state) {
      case UdpSendBatch::Progress::done:
        fill(n, 0);
        return;
      case UdpSendBatch::Progress::would_block:
        // Messages before `at` were taken; the rest get EAGAIN, so the caller can give them to
        // another link.
        fill(at, 0);
        fill(n, EAGAIN);
        return;
      case UdpSendBatch::Progress::refused:
        // The message before `at` was skipped; the rest goes on.
        fill(at - 1, 0);
        fill(at, p.error);
        if (socket_broken_error(p.error)) mark_broken();
        break;
    }
  }
}

asio::awaitable<Result<void>> ChannelSocket::wait_readable() {
  auto [ec] = co_await socket_.async_wait(ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  // A wait can end successfully just as close sets the flag; reporting it as cancelled still ends
  // the receive task.
  if (!ec && closed()) ec = asio::error::operation_aborted;
  if (ec) co_return std::unexpected(datagram_error(ec));
  co_return Result<void>{};
}

// Length and error share one return: zero or more is a length, negative is -errno; EINTR is
// retried.
ssize_t ChannelSocket::try_receive(std::span<std::uint8_t> buffer) {
  if (closed()) return -EBADF;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

int ChannelSocket::try_receive_batch(UdpRecvBatch& batch) {
  if (closed()) return -EBADF;
  return batch.receive(fd_);
}

void ChannelSocket::close() {
  {
    std::lock_guard lk(m_);
    if (closed_) return;
    // The flag is set first under the lock, so any send from here on returns EBADF before the
    // descriptor itself is closed.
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
    // On a connected UDP socket, ECONNREFUSED reports an earlier port-unreachable reply, as when
    // the aggregator restarts.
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

// EBADF from the system also counts, while the EBADF try_send returns for its own closed flag
// marks nothing.
bool socket_broken_error(int err) { return err == ENODEV || err == ENXIO || err == EBADF || err == EADDRNOTAVAIL; }

}  // namespace corvane::tunnel::bonding
