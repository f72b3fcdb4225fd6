#pragma once
// The carrier of the tunnel's WireGuard datagrams: one connected UDP socket (Direct), or a
// bonded carrier over several links (Bonding) that the bonding layer provides.
#include "errors/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

namespace corvane::tunnel {

// A datagram that could not be sent or received: `network` (`cancelled` for a wait that was
// stopped), the system's number where there is one, and the description alone as the message ("Network is unreachable"), since the loop's log
// lines put their own words before it.
Error datagram_error(const boost::system::error_code& ec);

// What became of several datagrams handed over at once.
struct BatchOutcome {
  std::size_t sent = 0;
  std::size_t failed = 0;
  std::optional<Error> last_error;  // of the last datagram that failed
};

// A bonded carrier's face towards the packet loop's threads: the same sending and in-order
// receiving as its coroutines, for a caller that owns its thread and may block it.
class BondedThreadIo {
 public:
  virtual ~BondedThreadIo() = default;
  // As BondedTransport::send_batch; a wait for room blocks the calling thread.
  virtual BatchOutcome send_batch_now(std::span<const std::span<const std::uint8_t>> datagrams) = 0;
  // Waits at most `limit` for datagrams due in order and hands each to `take`, in order, on the
  // calling thread and under no lock of the carrier. Returns early after wake_receiver(). False
  // once the carrier is closed and holds nothing more. One caller at a time.
  virtual bool receive_now(const std::function<void(std::span<const std::uint8_t>)>& take,
                           std::chrono::milliseconds limit) = 0;
  // Makes a waiting receive_now return (the loop is stopping). From any thread.
  virtual void wake_receiver() = 0;
};

// What the bonding layer offers the packet loop: whole WireGuard datagrams each way. recv may
// complete with 0 when it only handled control traffic.
class BondedTransport {
 public:
  using BatchOutcome = tunnel::BatchOutcome;

  virtual ~BondedTransport() = default;
  virtual boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> datagram) = 0;
  // The datagrams of one wake-up, in order. A carrier that can pass them to the system in
  // fewer calls overrides this; the default sends them one at a time.
  virtual boost::asio::awaitable<BatchOutcome> send_batch(std::span<const std::span<const std::uint8_t>> datagrams);
  virtual boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) = 0;
  // The carrier's side for the loop's threads; a carrier without one cannot carry a loop.
  virtual BondedThreadIo* thread_io() { return nullptr; }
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

  // Stops pending waits of the direct socket (shutdown).
  void cancel();

 private:
  std::variant<DirectTransport, std::shared_ptr<BondedTransport>> v_;
};

}  // namespace corvane::tunnel
