/*
 * Sends many UDP datagrams with one batched call and receives many with another, both without
 * blocking. On the send side, add() records each datagram sealed into the arena as a message, or
 * appends it to the previous message as one more segment of a run. send_some() then works forward
 * from next_, and single_ remembers how far a run sent one datagram at a time has got, so a
 * would_block return resumes in the same place. On the receive side, receive() rebuilds every
 * header before each call, and datagrams() splits message i by the segment size found in its
 * control data.
 */
#include "tunnel/udp_batch.hpp"

#include "log/log.hpp"
#include "errors/os_error.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

namespace corvane::tunnel {

namespace {
constexpr std::string_view kTarget = "corvane::tunnel::packet_loop";
// The limits keep a segmented run within one IP datagram and within what every kernel with
// the feature accepts.
constexpr std::size_t kMaxGsoSegments = 64;
}  // namespace

UdpSendBatch::UdpSendBatch(std::size_t arena_size) : arena_(arena_size) {}

void UdpSendBatch::add(std::span<const std::uint8_t> d) {
  // The arena is marked used up to the end of d, so d must lie inside the arena, normally at the
  // start of room(). For example, d at arena offset 100 with 60 bytes gives used_ 160.
  used_ = static_cast<std::size_t>(d.data() + d.size() - arena_.data());
  if (gso_ && count_ > 0) {
    const std::size_t last = count_ - 1;
    auto& iov = iov_[last];
    // Example with seg 1400: a run of 2800 bytes takes another 1400 or a shorter 900. After the
    // 900 its length is 3700, which is not a multiple of 1400, so a shorter datagram always ends
    // the run.
    const std::size_t seg = seg_[last];
    // Only right after a full-length datagram of the run, and never past the limits.
    if (static_cast<const std::uint8_t*>(iov.iov_base) + iov.iov_len == d.data() && d.size() <= seg &&
        iov.iov_len % seg == 0 && segs_[last] < kMaxGsoSegments && iov.iov_len + d.size() <= gso_run_bytes_) {
      iov.iov_len += d.size();
      if (++segs_[last] == 2) {
        auto& h = msgs_[last].hdr;
        h.msg_control = ctrl_[last].bytes;
        h.msg_controllen = sizeof ctrl_[last].bytes;
        // seg always fits 16 bits: the run holds at least seg plus d bytes and is capped at
        // gso_run_bytes_, which is at most 64000.
        platform::put_segment_size(CMSG_FIRSTHDR(&h), static_cast<std::uint16_t>(seg));
      }
      return;
    }
  }
  iov_[count_] = {const_cast<std::uint8_t*>(d.data()), d.size()};
  seg_[count_] = d.size();
  segs_[count_] = 1;
  msgs_[count_] = {};
  msgs_[count_].hdr.msg_iov = &iov_[count_];
  msgs_[count_].hdr.msg_iovlen = 1;
  ++count_;
}

UdpSendBatch::Progress UdpSendBatch::send_some(int fd) {
  while (next_ < count_) {
    // single_ above zero means a run was part-sent one datagram at a time; it is finished that
    // same way.
    if (single_ > 0 || (segs_[next_] > 1 && !gso_)) {
      // A run the kernel would not take whole: its datagrams one by one.
      const auto* base = static_cast<const std::uint8_t*>(iov_[next_].iov_base);
      const std::size_t len = iov_[next_].iov_len;
      while (single_ < len) {
        // Example: a 3700-byte run with seg 1400 goes out as 1400, 1400, then 900 bytes.
        const std::size_t n = std::min(seg_[next_], len - single_);
        if (::send(fd, base + single_, n, MSG_DONTWAIT) < 0) {
          const int e = errno;
          if (e == EINTR) continue;
          if (e == EAGAIN || e == EWOULDBLOCK) return {Progress::would_block};
          // The failing datagram counts as sent, so the next call skips only that datagram and
          // goes on with the rest of the run.
          single_ += n;
          return {Progress::refused, e};
        }
        single_ += n;
      }
      single_ = 0;
      ++next_;
      continue;
    }
    const int r = platform::send_messages(fd, &msgs_[next_], static_cast<unsigned>(count_ - next_));
    if (r > 0) {
      next_ += static_cast<std::size_t>(r);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return {Progress::would_block};
    // Only a multi-datagram message turns offload off; continue then retries that same message
    // through the one-by-one branch.
    if (segs_[next_] > 1 && (e == EIO || e == EINVAL || e == ENOPROTOOPT || e == EOPNOTSUPP)) {
      // The route's device cannot take segmented sends (no checksum offload, for one).
      if (gso_) CLOG_INFO(kTarget, std::string("UDP segmentation offload refused, sending datagrams singly: ") + errors::os_error_description(e));
      gso_ = false;
      continue;
    }
    ++next_;
    return {Progress::refused, e};
  }
  return {Progress::done};
}

UdpRecvBatch::UdpRecvBatch() {
  for (std::size_t i = 0; i < kMessages; ++i) iov_[i] = {bufs_.data() + i * kMaxDatagram, kMaxDatagram};
}

int UdpRecvBatch::receive(int fd, RecvCall call) {
  for (std::size_t i = 0; i < kMessages; ++i) {
    msgs_[i] = {};
    msgs_[i].hdr.msg_iov = &iov_[i];
    msgs_[i].hdr.msg_iovlen = 1;
    if (gro_) {
      msgs_[i].hdr.msg_control = ctrl_[i].bytes;
      msgs_[i].hdr.msg_controllen = sizeof ctrl_[i].bytes;
    }
  }
  for (;;) {
    const int m = call(fd, msgs_.data(), kMessages);
    if (m >= 0) return m;
    if (errno == EINTR) continue;
    // EWOULDBLOCK is folded into -EAGAIN so callers test one value.
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

Datagrams UdpRecvBatch::datagrams(std::size_t i) const {
  const auto& msg = msgs_[i];
  // An empty whole with seg 1 makes begin() equal end(), so iteration yields nothing.
  if (msg.len == 0 || (msg.hdr.msg_flags & MSG_TRUNC)) return {{}, 1};
  const std::span<const std::uint8_t> whole(bufs_.data() + i * kMaxDatagram, msg.len);
  std::size_t seg = whole.size();
  if (gro_) {
    auto& h = const_cast<msghdr&>(msg.hdr);
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c))
      if (const std::size_t g = platform::received_segment_size(c)) seg = g;
  }
  return {whole, seg};
}

}  // namespace corvane::tunnel
