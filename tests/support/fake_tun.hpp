#pragma once
// Packet I/O in memory, for tests of the packet loop and the tunnel manager without root.
//
// FakeTun is a TUN device: the test queues packets for the loop to read and sees the packets
// the loop wrote. FakeCarrier is a bonded carrier: the test queues datagrams "from the server"
// and sees what the loop sent. Either can be told to fail its reads/receives or its
// writes/sends, for a number of calls or for good, and records when each call came (to see a
// back-off). Both are used from the executor's thread only (post to it from elsewhere).
#include "tun/tun_read_write.hpp"
#include "tunnel/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace corvane::testing {

using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::steady_clock::time_point;

// A failure that lasts `calls` calls (-1: for good).
struct Failure {
  std::error_code error;
  int calls = 0;
  // The error to return now, if any (counts the call down).
  std::error_code take();
};

// A queue an awaiting reader takes from; a push wakes it.
class PacketQueue {
 public:
  explicit PacketQueue(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void push(Bytes b);
  // Waits for the next item; abandoned (cancelled) while waiting, it takes nothing.
  boost::asio::awaitable<std::expected<Bytes, std::error_code>> pop();
  std::size_t size() const { return q_.size(); }

 private:
  boost::asio::any_io_executor ex_;
  std::deque<Bytes> q_;
  boost::asio::steady_timer* waiter_ = nullptr;
};

class FakeTun : public std::enable_shared_from_this<FakeTun> {
 public:
  explicit FakeTun(boost::asio::any_io_executor ex) : inbound_(std::move(ex)) {}

  // The device to hand to the loop (or to return from a device factory). It keeps this object
  // alive and marks it closed when destroyed. Only one device per FakeTun.
  std::unique_ptr<tun::TunReadWrite> device();

  void push(Bytes packet) { inbound_.push(std::move(packet)); }
  void fail_reads(std::error_code e, int calls = -1) { read_failure_ = {e, calls}; }
  void fail_writes(std::error_code e, int calls = -1) { write_failure_ = {e, calls}; }
  // Reads started from now on block and ignore cancellation (a device stuck in the kernel: the
  // loop cannot let go of it) until release_reads().
  void hold_reads() { held_ = true; }
  void release_reads();

  bool closed() const { return closed_; }
  // Packets written by the loop, including those whose write was failed.
  const std::vector<Bytes>& written() const { return written_; }
  // When each read was started (failed ones included).
  const std::vector<TimePoint>& read_times() const { return read_times_; }
  std::size_t failed_writes() const { return failed_writes_; }

 private:
  class Device;
  PacketQueue inbound_;
  Failure read_failure_, write_failure_;
  std::vector<Bytes> written_;
  std::vector<TimePoint> read_times_;
  std::size_t failed_writes_ = 0;
  bool closed_ = false;
  bool held_ = false;
  boost::asio::steady_timer* hold_ = nullptr;
};

class FakeCarrier : public tunnel::BondedTransport {
 public:
  explicit FakeCarrier(boost::asio::any_io_executor ex) : inbound_(std::move(ex)) {}

  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> datagram) override;
  boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) override;

  // A datagram "from the server" for the loop to receive.
  void push(Bytes datagram) { inbound_.push(std::move(datagram)); }
  void fail_recvs(std::error_code e, int calls = -1) { recv_failure_ = {e, calls}; }
  void fail_sends(std::error_code e, int calls = -1) { send_failure_ = {e, calls}; }

  // Datagrams sent successfully, oldest first; the test may take them (clear) as it goes.
  std::vector<Bytes>& sent() { return sent_; }
  std::size_t failed_sends() const { return failed_sends_; }
  const std::vector<TimePoint>& recv_times() const { return recv_times_; }

 private:
  PacketQueue inbound_;
  Failure recv_failure_, send_failure_;
  std::vector<Bytes> sent_;
  std::vector<TimePoint> recv_times_;
  std::size_t failed_sends_ = 0;
};

}  // namespace corvane::testing
