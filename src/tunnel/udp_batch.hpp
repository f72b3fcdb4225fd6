#pragma once
// Batched UDP I/O for the packet loop (the system calls in platform/udp_messages.hpp). Sending:
// datagrams sealed back to back into an arena go out with one call; with segmentation offload a
// run of equally long datagrams (the last may be shorter) is one message that crosses the
// kernel's stack as one packet.
// Receiving: one call fills fixed buffers; with receive offload one message may hold
// several datagrams of the same length. Neither blocks: the caller waits for the socket in
// its own way (poll on a thread, an asynchronous wait in a coroutine).
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/udp_messages.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::tunnel {

// Room a sealed datagram needs beyond its plaintext: header, tag and padding.
inline constexpr std::size_t kSealOverhead = 64;
inline constexpr std::size_t kMaxDatagram = 65536;

class UdpSendBatch {
 public:
  static constexpr std::size_t kMessages = 64;

  explicit UdpSendBatch(std::size_t arena_size);
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;

  // Where the next datagram is sealed, then handed to add().
  std::span<std::uint8_t> room() { return {arena_.data() + used_, arena_.size() - used_}; }
  // Whether a datagram sealed from `plain_len` bytes still fits (else send the batch first).
  bool fits(std::size_t plain_len) const {
    return count_ < kMessages && arena_.size() - used_ >= plain_len + kSealOverhead;
  }
  // Takes the datagram just sealed at the start of room().
  void add(std::span<const std::uint8_t> datagram);
  bool empty() const { return count_ == 0; }

  // Messages and, with offload off, datagrams: one each.
  std::size_t size() const { return count_; }
  std::span<const std::uint8_t> message(std::size_t i) const {
    return {static_cast<const std::uint8_t*>(iov_[i].iov_base), iov_[i].iov_len};
  }

  // Segmentation offload for the runs added from now on. A kernel that refuses a run turns it
  // off for good (logged once); that run and the rest go out one datagram at a time.
  void set_gso(bool on) { gso_ = on; }
  bool gso() const { return gso_; }
  // The most bytes one segmented run may hold (never above the kernel's limit): a run leaves
  // as one buffer's worth, which a socket whose buffer is kept small must be able to take.
  void set_gso_run_bytes(std::size_t bytes) { gso_run_bytes_ = std::min(bytes, kMaxGsoRunBytes); }
  static constexpr std::size_t kMaxGsoRunBytes = 64000;

  struct Progress {
    enum State { done, would_block, refused } state;
    int error = 0;  // refused: the errno of the datagram (or message) that was skipped
  };
  // Sends what is left on `fd` without waiting. would_block: call again once the socket is
  // writable. refused: one message was skipped; call again for the rest.
  Progress send_some(int fd);
  // Messages handed to the system or skipped so far (the next send_some starts after them).
  std::size_t done() const { return next_; }
  // Empties the batch (whether or not everything was sent).
  void clear() { count_ = used_ = next_ = single_ = 0; }

 private:
  std::vector<std::uint8_t> arena_;
  std::size_t count_ = 0, used_ = 0;
  std::size_t next_ = 0;    // first message not sent yet
  std::size_t single_ = 0;  // bytes of message next_ already sent one datagram at a time
  bool gso_ = false;
  std::size_t gso_run_bytes_ = kMaxGsoRunBytes;
  std::array<platform::UdpMessage, kMessages> msgs_{};
  std::array<iovec, kMessages> iov_{};
  std::array<std::size_t, kMessages> seg_{};   // datagram length of each message's run
  std::array<std::size_t, kMessages> segs_{};  // datagrams in the run
  struct alignas(cmsghdr) Control {
    char bytes[platform::kSegmentControlSpace];
  };
  std::array<Control, kMessages> ctrl_{};
};

// The datagrams of one received message, in order.
struct Datagrams {
  std::span<const std::uint8_t> whole;
  std::size_t seg;
  struct It {
    const std::uint8_t* p;
    const std::uint8_t* end;
    std::size_t seg;
    std::span<const std::uint8_t> operator*() const {
      return {p, std::min(seg, static_cast<std::size_t>(end - p))};
    }
    It& operator++() {
      p += std::min(seg, static_cast<std::size_t>(end - p));
      return *this;
    }
    bool operator!=(const It& o) const { return p != o.p; }
  };
  It begin() const { return {whole.data(), whole.data() + whole.size(), seg}; }
  It end() const { return {whole.data() + whole.size(), whole.data() + whole.size(), seg}; }
};

class UdpRecvBatch {
 public:
  static constexpr std::size_t kMessages = 32;

  UdpRecvBatch();
  UdpRecvBatch(const UdpRecvBatch&) = delete;
  UdpRecvBatch& operator=(const UdpRecvBatch&) = delete;

  void set_gro(bool on) { gro_ = on; }
  using RecvCall = int (*)(int fd, platform::UdpMessage* messages, unsigned count);
  // One batched receive (`call`) without waiting: the number of messages, or -errno (-EAGAIN:
  // none waiting).
  int receive(int fd, RecvCall call = &platform::receive_messages);
  // The datagrams of message i; none for an empty or truncated message.
  Datagrams datagrams(std::size_t i) const;

 private:
  std::vector<std::uint8_t> bufs_ = std::vector<std::uint8_t>(kMessages * kMaxDatagram);
  bool gro_ = false;
  std::array<platform::UdpMessage, kMessages> msgs_{};
  std::array<iovec, kMessages> iov_{};
  struct alignas(cmsghdr) Control {
    char bytes[platform::kReceivedSegmentControlSpace];
  };
  std::array<Control, kMessages> ctrl_{};
};

using platform::enable_offloads;
using platform::enlarge_socket_buffers;
using platform::Offloads;

}  // namespace corvane::tunnel
