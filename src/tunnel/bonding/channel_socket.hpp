#pragma once
// One bonded link's UDP socket: bound to an interface's IPv4 address (the system picks the
// port), pinned to that interface, connected to the aggregator, so only the aggregator's
// datagrams arrive on it.
//
// Sending never waits: a datagram the socket cannot take at once (its buffer is full) is
// dropped, so one slow or dead link never holds up the others. The send buffer is kept to
// a few milliseconds of the link's measured rate (`send_buffer_for`): the system's queue
// in front of a saturated link stays short, so a datagram that would wait behind it is refused
// at once (and the bonding layer gives it to another link) instead of arriving tens of
// milliseconds after the datagrams sent after it on the other links, by which time the far
// end's reorder wait has given up on it. Control datagrams (announces, pings) may go past that
// limit: a link that data keeps full must still be measured. Segmentation offload and receive
// offload are asked for where the system has them. Sends may come from any thread;
// once close() has returned, nothing more is sent on the socket. Waiting for datagrams and
// closing run on the socket's own strand, where the channel's receive task runs.
#include "errors/error.hpp"
#include "tunnel/udp_batch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace corvane::tunnel::bonding {

// Pins a socket to the named interface; an error is what the discovery log shows.
using PinFunction = std::function<Result<void>(int fd, const std::string& interface_name)>;
// The platform's pinning (SO_BINDTODEVICE / IP_BOUND_IF).
PinFunction system_pin();

class ChannelSocket : public std::enable_shared_from_this<ChannelSocket> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // Opens, binds to address:0, pins to the interface and connects to the aggregator. An error
  // (`network`) names the step; nothing stays open after one.
  static Result<std::shared_ptr<ChannelSocket>> open(
      const boost::asio::any_io_executor& executor, const std::string& interface_name,
      boost::asio::ip::address_v4 address, const boost::asio::ip::udp::endpoint& aggregator,
      const PinFunction& pin);

  // Takes over a connected datagram socket made elsewhere (tests: one end of a socket pair,
  // whose queue can be made to fill up). Nothing stays open after an error.
  static Result<std::shared_ptr<ChannelSocket>> adopt(const boost::asio::any_io_executor& executor, int fd);

  ~ChannelSocket();
  ChannelSocket(const ChannelSocket&) = delete;
  ChannelSocket& operator=(const ChannelSocket&) = delete;

  // Hands one datagram to the system without waiting: 0 when taken, else the error number
  // (EAGAIN: the buffer is full and this copy is dropped; EBADF once closed).
  int try_send(std::span<const std::uint8_t> datagram);
  // The same for a control datagram: when the buffer is full, the limit is raised for this one
  // datagram, so the link's queue rather than its data decides whether it arrives.
  int try_send_control(std::span<const std::uint8_t> datagram);

  // A channel's share of one wake-up in as few calls as the system allows, without waiting.
  // `results` (one per message of the batch) gets 0 for each datagram taken, else the error
  // number (EAGAIN from the first datagram the full buffer refused on; EBADF once closed).
  // The batch is not cleared.
  void try_send_batch(UdpSendBatch& batch, std::span<int> results);

  // Sets the send buffer (bytes, as SO_SNDBUF takes them); a repeat of the last size is not
  // passed to the system.
  void set_send_buffer(int bytes);
  int send_buffer() const;

  // On the strand: waits until a datagram or an error is there to read; a `cancelled` error once
  // the socket is closed.
  boost::asio::awaitable<Result<void>> wait_readable();
  // On the strand: one datagram without waiting: its length, or -errno (-EAGAIN: none).
  ssize_t try_receive(std::span<std::uint8_t> buffer);
  // On the strand: what is waiting, up to a batch, in one call: the number of messages, or
  // -errno (-EAGAIN: none).
  int try_receive_batch(UdpRecvBatch& batch);

  // Idempotent, from any thread.
  void close();
  bool closed() const;

  // Set when an error showed the socket can no longer carry the link (the interface went away
  // under it); the discovery pass then gives the interface a new channel.
  void mark_broken() { broken_.store(true, std::memory_order_relaxed); }
  bool broken() const { return broken_.load(std::memory_order_relaxed); }

  // Segmentation and receive offload, where the system granted them on this socket.
  bool gso() const { return gso_.load(std::memory_order_relaxed); }
  bool gro() const { return gro_; }
  // A segmented send was refused (the route's device cannot take it): datagrams go singly from
  // now on.
  void gso_refused() { gso_.store(false, std::memory_order_relaxed); }

  const Strand& strand() const { return strand_; }
  int native_handle() const { return fd_; }
  boost::asio::ip::udp::endpoint local_endpoint() const { return local_; }

 private:
  explicit ChannelSocket(Strand strand);

  Strand strand_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
  mutable std::mutex m_;  // guards closed_ (and the buffer size) against a concurrent send
  bool closed_ = false;
  int send_buffer_ = 0;
  int fd_ = -1;
  std::atomic<bool> gso_{false};
  bool gro_ = false;
  std::atomic<bool> broken_{false};
};

// What a channel's send buffer is sized to for a link measured at `throughput_bps`: four
// milliseconds of it (the system doubles the figure for its bookkeeping, which a datagram's
// buffers take most of, so about five milliseconds of datagrams wait at most). That keeps what
// one link's queue adds to the links' difference in delay below the far end's shortest reorder
// wait (5 ms). Never below SEND_BUFFER_MIN (about a dozen full datagrams, so a short burst on
// an idle or slow link is not refused) nor above SEND_BUFFER_MAX.
inline constexpr int SEND_BUFFER_MIN = 16 * 1024;
inline constexpr int SEND_BUFFER_MAX = 4 * 1024 * 1024;
int send_buffer_for(std::uint64_t throughput_bps);

// Errors on receive that pass: the aggregator restarting (port unreachable), a route or link
// that is down for a while. The receive task goes on after them.
bool transient_receive_error(int err);
// Send errors that mean the socket's interface is gone.
bool socket_broken_error(int err);

}  // namespace corvane::tunnel::bonding
