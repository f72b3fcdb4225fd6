#pragma once
// The carrier of the tunnel's WireGuard datagrams: one connected UDP socket (Direct), or a
// bonded carrier over several links (Bonding) that the bonding layer provides.
#include "errors/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>

namespace corvane::tunnel {

// A datagram that could not be sent or received: `network` (`cancelled` for a wait that was
// stopped), the system's number where there is one, and the description alone as the message ("Network is unreachable"), since the loop's log
// lines put their own words before it.
Error datagram_error(const boost::system::error_code& ec);

// What the bonding layer offers the packet loop: whole WireGuard datagrams each way. recv may
// complete with 0 when it only handled control traffic.
class BondedTransport {
 public:
  // What became of several datagrams handed over at once.
  struct BatchOutcome {
    std::size_t sent = 0;
    std::size_t failed = 0;
    std::optional<Error> last_error;  // of the last datagram that failed
  };

  virtual ~BondedTransport() = default;
  virtual boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> datagram) = 0;
  // The datagrams of one wake-up, in order. A carrier that can pass them to the system in
  // fewer calls overrides this; the default sends them one at a time.
  virtual boost::asio::awaitable<BatchOutcome> send_batch(std::span<const std::span<const std::uint8_t>> datagrams);
  virtual boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) = 0;
};

struct DirectTransport {
  // Bound to the wildcard address of the endpoint's family, port 0, and connected to the
  // server's endpoint: only the server's datagrams arrive.
  boost::asio::ip::udp::socket socket;
};

class TransportLayer {
 public:
  explicit TransportLayer(DirectTransport direct) : v_(std::move(direct)) {}
  explicit TransportLayer(std::shared_ptr<BondedTransport> bonded) : v_(std::move(bonded)) {}

  DirectTransport* direct() { return std::get_if<DirectTransport>(&v_); }
  BondedTransport* bonded() {
    auto* p = std::get_if<std::shared_ptr<BondedTransport>>(&v_);
    return p ? p->get() : nullptr;
  }

  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> datagram);
  boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer);

  // Stops pending waits of the direct socket (shutdown).
  void cancel();

 private:
  std::variant<DirectTransport, std::shared_ptr<BondedTransport>> v_;
};

}  // namespace corvane::tunnel
