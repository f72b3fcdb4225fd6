#pragma once
// The I/O side of one bonded connection's channel table: the discovery pass that gives every
// usable interface a channel (at once, then 2 s after each pass ends), the receive task of each
// channel, and the sending of announces and pings. What arrives goes to a ChannelSink (the
// bonding layer): data datagrams to be put in order, pongs for the link monitor.
//
// Rules every part keeps:
//   - No send waits: announces and pings are tried once without waiting; a full socket drops
//     that copy. No lock of the table is held across a send or a socket being made.
//   - A receive task goes on after transient errors (the aggregator restarting gives
//     "connection refused"; unreachable, network down); it ends only when its socket is
//     closed, that is when its channel is replaced or the whole set stops.
//   - A channel whose interface changed address or index, or whose socket broke, is replaced
//     on the next pass by a new channel with the next id, announced like any new one; the old
//     one is taken out of the table and its socket closed. A channel the user switched off
//     stays off in its new form.
//   - After stop() nothing more is sent or received and every socket is closed; the table
//     keeps its channels (with their last figures) for the status command.
#include "platform/interfaces.hpp"
#include "relay_common/bonding.hpp"
#include "runtime/watch.hpp"
#include "tunnel/bonding/channel_socket.hpp"
#include "tunnel/bonding/channels.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace corvane::tunnel::bonding {

// One well-formed data datagram as received: its header and exactly payload_len bytes.
struct ReceivedData {
  relay_common::BondingHeader header;
  std::vector<std::uint8_t> payload;
};

// Where a channel's receive task hands what arrives. Called on the channel's strand.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // A well-formed data datagram (header and exactly payload_len bytes). May wait while the
  // receiver is full; false when the receiver is gone, which ends the task.
  virtual boost::asio::awaitable<bool> on_data(relay_common::BondingHeader header, std::vector<std::uint8_t> payload) = 0;
  // The data datagrams of one wake-up, in the order they arrived; the default hands them to
  // on_data one by one.
  virtual boost::asio::awaitable<bool> on_data_batch(std::vector<ReceivedData> entries);
  // A pong, handled before the next datagram of the channel is read.
  virtual boost::asio::awaitable<void> on_pong(std::uint16_t channel_id, relay_common::Pong pong) = 0;
};

struct ChannelIoOptions {
  // The interface addresses a pass looks at: the system's, filtered, when empty.
  std::function<std::vector<platform::InterfaceAddress>()> discover;
  PinFunction pin = system_pin();
  std::chrono::milliseconds discovery_interval{2000};
  // After a pass in which a channel could not be made.
  std::chrono::milliseconds retry_interval{500};
};

// What a monitor tick sends on one channel: the channel's announce again when the monitor asks
// for it (the aggregator may not know the channel: a lost announce or a restarted aggregator
// heals this way), then the ping.
struct OutgoingPing {
  std::shared_ptr<ChannelSocket> socket;
  std::vector<std::uint8_t> announce;  // empty: none
  std::vector<std::uint8_t> packet;
};

struct ChannelIoCounters {
  std::uint64_t malformed = 0;       // datagrams dropped: short, wrong magic, cut short, bad control
  std::uint64_t receive_errors = 0;  // errors a receive task read and went on after
  std::uint64_t announces_sent = 0;
  std::uint64_t sends_dropped = 0;   // announces and pings the socket did not take
};

class ChannelIo : public std::enable_shared_from_this<ChannelIo> {
 public:
  ChannelIo(boost::asio::any_io_executor executor, SharedChannelTable table,
            boost::asio::ip::udp::endpoint aggregator, relay_common::SessionToken token,
            std::weak_ptr<ChannelSink> sink, ChannelIoOptions options = {});
  ~ChannelIo();

  // Starts the discovery loop; its first pass runs at once.
  void start();
  // Ends the loop and every receive task and closes every socket this set opened; nothing is
  // sent afterwards. Idempotent, from any thread, never waits.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // One discovery pass (the loop runs these; tests call it directly). False when a channel
  // could not be made: an interface that is just coming up often has its address a moment
  // before its link or route, so the loop looks again sooner than usual.
  boost::asio::awaitable<bool> run_pass();
  // True once the first pass has ended, waiting at most `limit` for it.
  boost::asio::awaitable<bool> wait_first_pass(std::chrono::milliseconds limit);

  // Tries each announce and ping once, without waiting.
  void send_pings(const std::vector<OutgoingPing>& pings);

  // Waits `d`, or less when the set stops; false once stopped.
  boost::asio::awaitable<bool> sleep(std::chrono::milliseconds d);

  const SharedChannelTable& table() const { return table_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  ChannelIoCounters counters() const;

 private:
  static boost::asio::awaitable<void> discovery_loop(std::shared_ptr<ChannelIo> self);
  static boost::asio::awaitable<void> receive_task(std::shared_ptr<ChannelIo> self,
                                                   std::shared_ptr<ChannelSocket> socket);
  // The datagrams of one receive call: pongs to the sink at once, data in one hand-over at the
  // end; false when the sink is gone.
  boost::asio::awaitable<bool> deliver(const UdpRecvBatch& batch, int messages);
  // Remembers a socket so stop() closes it; false (and the socket closed) once stopped.
  bool adopt(const std::shared_ptr<ChannelSocket>& socket);
  int try_send(ChannelSocket& socket, std::span<const std::uint8_t> datagram);

  boost::asio::any_io_executor executor_;
  SharedChannelTable table_;
  boost::asio::ip::udp::endpoint aggregator_;
  relay_common::SessionToken token_;
  std::weak_ptr<ChannelSink> sink_;
  ChannelIoOptions options_;
  runtime::Watch<bool> stop_signal_{false};
  runtime::Watch<bool> first_pass_{false};
  std::atomic<bool> stopped_{false};
  std::mutex sockets_m_;
  std::vector<std::weak_ptr<ChannelSocket>> sockets_;
  std::atomic<std::uint64_t> malformed_{0}, receive_errors_{0}, announces_sent_{0}, sends_dropped_{0};
};

}  // namespace corvane::tunnel::bonding
