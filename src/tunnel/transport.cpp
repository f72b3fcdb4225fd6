/*
 * Turns Boost error codes into the tunnel's Error, sends one datagram over whichever carrier the
 * layer holds, gives bonded carriers a default batch send made of single sends, and stops pending
 * waits on the direct socket.
 */
#include "tunnel/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::tunnel {

namespace asio = boost::asio;

Error datagram_error(const boost::system::error_code& ec) {
  // An aborted wait becomes cancelled and anything else network; the system number is attached
  // only for the system and generic categories, where the value is an errno.
  Error e(ec == asio::error::operation_aborted ? Error::Code::cancelled : Error::Code::network, ec.message());
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return std::move(e).with_errno(ec.value());
  return e;
}

asio::awaitable<Result<std::size_t>> TransportLayer::send(std::span<const std::uint8_t> datagram) {
  if (auto* d = direct()) {
    auto [ec, n] = co_await d->socket.async_send(asio::buffer(datagram.data(), datagram.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(datagram_error(ec));
    co_return n;
  }
  co_return co_await bonded()->send(datagram);
}

asio::awaitable<BondedTransport::BatchOutcome> BondedTransport::send_batch(
    std::span<const std::span<const std::uint8_t>> datagrams) {
  BatchOutcome out;
  // Datagrams go one at a time in order, a failure does not stop the rest, and last_error keeps
  // only the latest failure.
  for (const auto d : datagrams) {
    auto r = co_await send(d);
    if (r) {
      ++out.sent;
    } else {
      ++out.failed;
      out.last_error = std::move(r.error());
    }
  }
  co_return out;
}

void TransportLayer::cancel() {
  if (auto* d = direct()) {
    // The error_code overload keeps cancel from throwing; its outcome is ignored.
    boost::system::error_code ec;
    d->socket.cancel(ec);
  }
}

}  // namespace corvane::tunnel
