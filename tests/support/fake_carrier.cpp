/*
 * Implements FakeCarrier's send and recv over in-memory state: a pending send failure is counted
 * and returned before anything is stored, and recv records its start time before it fails or waits
 * on the inbound queue.
 */
#include "support/fake_tun.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::testing {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<Result<std::size_t>> FakeCarrier::send(std::span<const std::uint8_t> datagram) {
  if (auto e = send_failure_.take()) {
    ++failed_sends_;
    co_return std::unexpected(tunnel::datagram_error(error_code(e)));
  }
  sent_.emplace_back(datagram.begin(), datagram.end());
  co_return datagram.size();
}

asio::awaitable<Result<std::size_t>> FakeCarrier::recv(std::span<std::uint8_t> buffer) {
  recv_times_.push_back(std::chrono::steady_clock::now());
  if (auto e = recv_failure_.take()) co_return std::unexpected(tunnel::datagram_error(error_code(e)));
  auto d = co_await inbound_.pop();
  if (!d) co_return std::unexpected(tunnel::datagram_error(error_code(d.error())));
  // A datagram longer than the buffer is cut to fit; the rest is lost.
  const std::size_t n = std::min(d->size(), buffer.size());
  std::memcpy(buffer.data(), d->data(), n);
  co_return n;
}

}  // namespace corvane::testing
