#pragma once
// The bonded carrier of the tunnel: the packet loop's datagrams go to the aggregator over every
// usable channel (one UDP socket per local interface), and the aggregator's datagrams come back
// in sequence order.
//
// Sending frames each datagram with a 16-byte header carrying the next sequence number and lets
// the scheduler pick the channels. Each copy is tried without waiting; a full socket refuses
// that copy. In Speed and Quality a copy refused because the socket is full goes to one other
// usable channel instead. A datagram that found every link's queue full (a burst longer than
// their few milliseconds) is tried again as room appears, for at most 10 ms; the sender then
// waits, as on a single link, without holding a lock or its strand. The send fails when no copy
// was taken, and only the bytes of taken copies count towards a channel's throughput. A datagram longer than 65,491 bytes (what fits
// in one IPv4 UDP datagram behind the header) is refused before it takes a sequence number.
//
// Receiving: each channel's receive task hands data datagrams to a queue (at most 8,192
// entries and 16 MiB; a full queue makes the tasks wait, so the sockets' own buffers take the
// burst) and pongs straight to the link monitor. recv() takes everything queued, puts it
// through the reorder buffer and returns the next datagram due. recv() may be abandoned while
// it waits (the loop races it against shutdown): an entry leaves the queue only in a stretch
// of recv() that runs to its return without waiting, so an abandoned recv() loses nothing.
//
// The packet loop's threads use the same paths through BondedThreadIo: send_batch_now plans
// and sends a wake-up exactly as send_batch does (each link's share in one system call) and
// waits for room by sleeping on the caller's thread; receive_now takes the queue on the
// caller's thread and hands every datagram the reorder buffer releases, in order. Either the
// coroutines or the threads receive for one layer, never both.
//
// Life: start() begins discovery (first pass at once) and the link monitor (a tick every
// 500 ms). stop() ends them and every receive task and closes every socket: nothing is sent
// afterwards. The channel table outlives the layer's work and stays readable. A layer that was
// started must be stopped (the tunnel manager does so on disconnect, on replacement and when it
// goes away); its tasks keep it alive until then.
#include "relay_common/bonding.hpp"
#include "runtime/watch.hpp"
#include "tunnel/bonding/channel_io.hpp"
#include "tunnel/bonding/channels.hpp"
#include "tunnel/bonding/link_monitor.hpp"
#include "tunnel/bonding/reorder_buffer.hpp"
#include "tunnel/bonding/scheduler.hpp"
#include "tunnel/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace corvane::tunnel::bonding {

enum class BondingErrc {
  no_active_channels = 1,  // "No active bonding channels available"
  channel_closed,          // "Channel closed"
  buffer_too_small,        // "Buffer too small for payload"
  datagram_too_large,      // "Datagram too large for a bonded link"
  stopped,                 // "Bonding layer stopped"
};
// The layer's own failures as errors: the text above, `network` for the links, `invalid_input`
// for a datagram or buffer of the wrong size and `cancelled` once stopped.
Error bonding_error(BondingErrc e);

// How the copies of one datagram go out: one per chosen channel, in order (in Redundant every
// copy after the first is marked a duplicate). In Speed and Quality a copy refused because the
// socket is full (EAGAIN) goes to the first spare channel instead. `send` tries one copy on a
// channel with the given kind and returns 0 or the error number.
struct CopyOutcome {
  std::size_t taken = 0;
  int last_error = 0;  // of the last copy refused
};
CopyOutcome send_copies(std::span<const std::uint16_t> chosen, std::span<const std::uint16_t> spare, std::uint8_t mode,
                        const std::function<int(std::uint16_t channel_id, std::uint8_t kind)>& send);

struct BondingOptions {
  ChannelIoOptions channels;
  // 0: no monitor loop; whoever owns the layer calls monitor_tick() (tests).
  std::chrono::milliseconds monitor_interval = LinkMonitor::TICK_INTERVAL;
  // How long what found every link's queue full waits for room, at most. Longer would be
  // pointless: by then the far end has stopped waiting for the numbers those datagrams carry.
  std::chrono::milliseconds room_wait{10};
};

class BondingLayer final : public BondedTransport,
                           public BondedThreadIo,
                           public ChannelSink,
                           public std::enable_shared_from_this<BondingLayer> {
 public:
  // 65,535 (an IPv4 datagram) - 20 (IP) - 8 (UDP) - 16 (bonding header).
  static constexpr std::size_t MAX_DATAGRAM = 65491;
  static constexpr std::size_t QUEUE_ENTRIES = 8192;
  static constexpr std::size_t QUEUE_BYTES = 16 * 1024 * 1024;
  static constexpr std::uint64_t INITIAL_REORDER_TIMEOUT_MS = 10;

  BondingLayer(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint aggregator, std::uint8_t mode,
               relay_common::SessionToken token, BondingOptions options = {});
  ~BondingLayer() override;

  // Starts discovery and the link monitor. Once.
  void start();
  // Idempotent, from any thread, never waits.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // True once the first discovery pass has ended, waiting at most `limit`.
  boost::asio::awaitable<bool> wait_first_discovery(std::chrono::milliseconds limit);

  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> datagram) override;
  boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) override;
  // Each datagram as send() would, but every channel's share of the batch goes to the system
  // in one call (platform::send_messages); the copies refused by a full socket go on to a spare channel in a
  // second round.
  boost::asio::awaitable<BatchOutcome> send_batch(std::span<const std::span<const std::uint8_t>> datagrams) override;
  BondedThreadIo* thread_io() override { return this; }

  BatchOutcome send_batch_now(std::span<const std::span<const std::uint8_t>> datagrams) override;
  bool receive_now(const std::function<void(std::span<const std::uint8_t>)>& take,
                   std::chrono::milliseconds limit) override;
  void wake_receiver() override;

  // 0 Speed, 1 Redundant, 2 Quality; any other value is refused (false) and changes nothing.
  bool set_mode(std::uint8_t mode);
  std::uint8_t mode() const { return mode_.load(std::memory_order_relaxed); }

  const SharedChannelTable& channels() const { return table_; }
  ReorderStats reorder_stats() const;
  std::uint64_t reorder_timeout_ms() const;
  ChannelIoCounters channel_counters() const;
  // One link monitor tick (the loop runs these; tests call it directly).
  boost::asio::awaitable<void> monitor_tick();

  // What the channels' receive tasks hand over.
  boost::asio::awaitable<bool> on_data(relay_common::BondingHeader header, std::vector<std::uint8_t> payload) override;
  boost::asio::awaitable<bool> on_data_batch(std::vector<ReceivedData> entries) override;
  boost::asio::awaitable<void> on_pong(std::uint16_t channel_id, relay_common::Pong pong) override;

 private:
  // The working set of one send_batch: a lane (and its batch buffer) per usable channel and
  // the copies planned on them. Kept in a pool, so the buffers are made once.
  struct SendWork;
  static boost::asio::awaitable<void> monitor_loop(std::shared_ptr<BondingLayer> self);
  // Under the table's read lock: the lanes, a sequence number and the chosen channels of
  // each datagram.
  void plan(const ChannelManager& table, std::span<const std::span<const std::uint8_t>> datagrams, std::uint8_t mode,
            SendWork& work);
  // One round: frames and sends the datagrams of `work.round` and, in Speed and Quality,
  // gives what a full socket refused to a spare channel; no lock is held. True when some
  // datagrams found every link full (`work.retry`) and may go in a later round.
  bool transmit(std::span<const std::span<const std::uint8_t>> datagrams, std::uint8_t mode, SendWork& work);
  // What became of each datagram over all rounds.
  static BatchOutcome tally(SendWork& work);
  // The steps around plan() and transmit() that both senders share: a datagram-less or stopped
  // call is answered at once; a working set from the pool; the first round; the tally, with
  // the working set back in the pool.
  std::optional<BatchOutcome> refuse_early(std::size_t count) const;
  std::unique_ptr<SendWork> take_work();
  bool first_round(std::span<const std::span<const std::uint8_t>> datagrams, std::uint8_t mode, SendWork& work);
  BatchOutcome finish(std::unique_ptr<SendWork> work);
  // A sending thread's wait for room on any of the working set's links, kRoomPoll at most.
  static void wait_for_room(const SendWork& work);
  // The part of recv() that takes entries: runs to its end without waiting. Empty when there
  // is nothing to hand out yet.
  std::optional<Result<std::size_t>> take(std::span<std::uint8_t> buffer, bool& pending, bool& closed);

  boost::asio::any_io_executor executor_;
  boost::asio::ip::udp::endpoint aggregator_;
  relay_common::SessionToken token_;
  BondingOptions options_;
  SharedChannelTable table_;
  std::shared_ptr<ChannelIo> io_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint32_t> next_sequence_{0};
  std::atomic<std::uint8_t> mode_;

  std::mutex scheduler_m_;
  PacketScheduler scheduler_;
  std::vector<const Channel*> picked_;  // scratch, under scheduler_m_

  std::mutex work_m_;
  std::vector<std::unique_ptr<SendWork>> work_pool_;

  LinkMonitor monitor_;  // under the table's write lock

  // The queue the receive tasks fill.
  struct Entry {
    std::uint32_t sequence;
    std::vector<std::uint8_t> payload;
  };
  // With incoming_m_ held: the whole queue into `into` (empty); true when it held anything.
  bool move_incoming(std::deque<Entry>& into);
  std::mutex incoming_m_;
  std::deque<Entry> incoming_;
  std::size_t incoming_bytes_ = 0;
  runtime::Watch<bool> data_bell_{false};
  runtime::Watch<bool> space_bell_{false};
  std::condition_variable data_cv_;  // with incoming_m_: receive_now's wait
  bool wake_ = false;                // under incoming_m_

  // recv()'s side.
  mutable std::mutex recv_m_;
  ReorderBuffer reorder_{INITIAL_REORDER_TIMEOUT_MS};
  std::deque<Payload> ready_;
  std::vector<Payload> released_;  // scratch
  std::deque<Entry> taking_;       // scratch
  // receive_now's own: whether the reorder buffer held datagrams when it last looked, and its
  // scratch (the caller is its one user).
  bool thread_holding_ = false;
  std::deque<Entry> thread_taking_;
  std::vector<Payload> thread_released_;
};

}  // namespace corvane::tunnel::bonding

