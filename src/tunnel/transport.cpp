#include "tunnel/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::tunnel {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::size_t, boost::system::error_code>> TransportLayer::send(
    std::span<const std::uint8_t> datagram) {
  if (auto* d = direct()) {
    auto [ec, n] = co_await d->socket.async_send(asio::buffer(datagram.data(), datagram.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }
  co_return co_await bonded()->send(datagram);
}

asio::awaitable<std::expected<std::size_t, boost::system::error_code>> TransportLayer::recv(
    std::span<std::uint8_t> buffer) {
  if (auto* d = direct()) {
    auto [ec, n] = co_await d->socket.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }
  co_return co_await bonded()->recv(buffer);
}

asio::awaitable<BondedTransport::BatchOutcome> BondedTransport::send_batch(
    std::span<const std::span<const std::uint8_t>> datagrams) {
  BatchOutcome out;
  for (const auto d : datagrams) {
    auto r = co_await send(d);
    if (r) {
      ++out.sent;
    } else {
      ++out.failed;
      out.last_error = r.error();
    }
  }
  co_return out;
}

void TransportLayer::cancel() {
  if (auto* d = direct()) {
    boost::system::error_code ec;
    d->socket.cancel(ec);
  }
}

}  // namespace corvane::tunnel
