#pragma once
// The packet loop's state (internal to src/tunnel) and the steps its threads take on both
// carriers, the direct socket and a bonded carrier that offers them its side (BondedThreadIo):
// sealing a packet from the device, opening a datagram from the server, taking the packets the
// engine held, counting, throttled logging and the back-off after failures. The threads are in
// loop_threads.cpp; the timers and the shutdown watch run as coroutines on the loop's strand
// (loop_control.cpp).
#include "errors/error.hpp"
#include "log/log.hpp"
#include "tunnel/packet_loop.hpp"
#include "tunnel/udp_batch.hpp"
#include "wireguard/tunnel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace corvane::tunnel::detail {

inline constexpr std::string_view kTarget = "corvane::tunnel::packet_loop";
inline constexpr std::size_t kBufferSize = 65536;
// Packets taken from the device per wake-up.
inline constexpr std::size_t kSendBatch = UdpSendBatch::kMessages;
// Sealed datagrams of one wake-up are packed into this much arena before one sendmmsg.
inline constexpr std::size_t kSendArena = 256 * 1024;
// Protocol answers and held packets sent from the receiving side.
inline constexpr std::size_t kReplyArena = 256 * 1024;
inline constexpr auto kTick = std::chrono::milliseconds(250);
// Decrypted packets pass from the receiving thread to the device-writing thread in batches.
inline constexpr std::size_t kRxSlots = 4;
inline constexpr std::size_t kRxArena = 256 * 1024;
inline constexpr std::size_t kRxPackets = 64;

// A failure that repeats (a device that went away, a socket in error) is logged at most once
// per interval with the number of lines left out.
class Throttle {
 public:
  static constexpr auto kInterval = std::chrono::seconds(5);
  // True when this occurrence may be logged; `suppressed` then holds the count left out since.
  bool allow(std::chrono::steady_clock::time_point now, std::uint64_t& suppressed);

 private:
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t skipped_ = 0;
  bool logged_ = false;
};

void log_throttled(Throttle& t, log::Level level, const std::string& message);

// The pause between attempts while failures go on: 10 ms, doubling up to 1 s; a success
// starts it over.
class Backoff {
 public:
  std::chrono::milliseconds next() {
    cur_ = cur_.count() == 0 ? std::chrono::milliseconds(10)
                             : std::min<std::chrono::milliseconds>(cur_ * 2, std::chrono::seconds(1));
    return cur_;
  }
  void reset() { cur_ = {}; }

 private:
  std::chrono::milliseconds cur_{};
};

std::string errno_text(int e);
// The same text as an Error carrying the number.
Error errno_error(int e);
// What a send or write waiting for room answers when the loop stops first.
Error stopping_error();

// Decrypted packets on their way from the receiving thread to the device writer: a ring of
// batches, each one receive's worth of packets packed into an arena.
struct RxBatch {
  std::vector<std::uint8_t> arena = std::vector<std::uint8_t>(kRxArena);
  std::array<std::pair<std::uint32_t, std::uint32_t>, kRxPackets> packets{};  // offset, length
  std::size_t count = 0;
  std::size_t used = 0;
};

struct RxRing {
  std::mutex m;
  std::condition_variable not_empty, not_full;
  std::array<RxBatch, kRxSlots> slots;
  std::size_t produced = 0, consumed = 0;  // guarded by m
};

struct Loop {
  Loop(boost::asio::strand<boost::asio::any_io_executor> s, LoopDevice dev, TransportLayer t,
       runtime::Watch<bool> sd, SharedStats st, runtime::Watch<bool> fin, LoopOptions opts);
  ~Loop();

  boost::asio::strand<boost::asio::any_io_executor> strand;
  LoopOptions options;
  std::unique_ptr<wireguard::Tunnel> engine;
  LoopDevice device;
  std::optional<TransportLayer> transport;
  runtime::Watch<bool> shutdown;
  SharedStats stats;
  runtime::Watch<bool> finished;
  boost::asio::steady_timer tick;
  int udp_fd = -1;                       // direct transport only
  BondedThreadIo* bonded_io = nullptr;   // a bonded carrier that serves the threads
  bool started = false;
  std::atomic<bool> stopping{false};

  // The thread path (see loop_threads.cpp).
  int dev_fd = -1;
  int wake_fd = -1;  // platform wake event, made readable once at shutdown to wake the threads
  bool threaded = false;
  bool udp_released = false;  // udp_fd was taken out of the socket object; closed here
  std::atomic<int> gate{0};   // the threads' start signal
  std::thread tx_thread, rx_thread, writer_thread;
  std::unique_ptr<RxRing> rx_ring;

  // Counts that could not be added at once because the statistics lock was taken; a coroutine
  // on the strand adds them.
  std::atomic<std::uint64_t> pending_tx{0}, pending_rx{0};
  std::atomic<bool> flush_posted{false};

  // Buffers, each direction its own.
  std::vector<std::uint8_t> device_buf = std::vector<std::uint8_t>(kBufferSize);
  std::vector<std::uint8_t> tick_out = std::vector<std::uint8_t>(kBufferSize);
  UdpSendBatch tx_batch{kSendArena};   // device to network
  UdpSendBatch replies{kReplyArena};   // answers and held packets from the receiving side
  UdpRecvBatch rx;

  Throttle t_tun_read, t_tun_write, t_udp_send, t_udp_recv, t_encap, t_decap, t_timer, t_timer_send;
  Throttle t_reply_send, t_dns_write;
};

// ---- Steps both carriers take ----

// Seals one packet from the device into `batch` (which must fit it). Returns the plaintext
// bytes to count as sent: a packet sealed into a datagram counts whether or not its send
// succeeds later; one the engine holds back (no session yet) or refuses does not count.
std::size_t seal(Loop& L, UdpSendBatch& batch, std::span<const std::uint8_t> packet);

// The reply to write to the device in place of a packet from it, when the loop has a DNS filter
// and the packet is a query it blocks; the packet is then neither sealed nor counted.
inline std::optional<std::vector<std::uint8_t>> dns_block_reply(const Loop& L, std::span<const std::uint8_t> packet) {
  if (!L.options.dns_filter) return std::nullopt;
  return L.options.dns_filter->process_packet(packet);
}
inline constexpr std::string_view kDnsBlockWriteError = "TUN write (DNS block) error: ";

// What one datagram from the server became: a packet for the device, an answer for the server
// (both within `out`), or nothing to pass on (errors are logged here).
struct Opened {
  enum Kind { nothing, packet, reply } kind = nothing;
  std::span<const std::uint8_t> data;
};
Opened open(Loop& L, std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);

// Moves the packets the engine held back (no session yet) into `batch`, oldest first. False
// when the batch filled up before all were taken: send it, clear it and call again.
bool take_held(Loop& L, UdpSendBatch& batch);

// Adds to the statistics without waiting: at once when the lock is free, else through a
// coroutine on the strand. Nothing is counted once the loop is stopping (the next connection
// has fresh statistics).
void count(const std::shared_ptr<Loop>& self, std::uint64_t tx, std::uint64_t rx);

// One datagram on the direct socket without waiting: 0 when sent, else the errno (EAGAIN when
// the socket buffer is full).
int send_datagram(int fd, std::span<const std::uint8_t> d);

// ---- What runs on the strand (loop_control.cpp) ----

// One datagram on the transport, waiting for room; the error when it could not be sent.
boost::asio::awaitable<std::optional<Error>> send_one(Loop& L, std::span<const std::uint8_t> d);
// The engine's timers and the shutdown watch.
boost::asio::awaitable<void> timers(std::shared_ptr<Loop> self);
boost::asio::awaitable<void> watch_shutdown(std::shared_ptr<Loop> self);

// ---- The thread path (loop_threads.cpp) ----

// Starts the threads when the device has a descriptor and the transport is direct or a bonded
// carrier with a side for them; false when they cannot run (the loop then cannot start). They
// wait for open_threads, which comes once the first handshake is on its way, so that a packet
// read before it does not start a handshake of its own.
bool start_threads(const std::shared_ptr<Loop>& self);
void open_threads(Loop& L);
// Wakes the threads at shutdown.
void wake_threads(Loop& L);

}  // namespace corvane::tunnel::detail
