#include "tunnel/udp_batch.hpp"

#include "log/log.hpp"
#include "errors/os_error.hpp"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
  used_ = static_cast<std::size_t>(d.data() + d.size() - arena_.data());
  if (gso_ && count_ > 0) {
    const std::size_t last = count_ - 1;
    auto& iov = iov_[last];
    const std::size_t seg = seg_[last];
    // Only right after a full-length datagram of the run, and never past the limits.
    if (static_cast<const std::uint8_t*>(iov.iov_base) + iov.iov_len == d.data() && d.size() <= seg &&
        iov.iov_len % seg == 0 && segs_[last] < kMaxGsoSegments && iov.iov_len + d.size() <= gso_run_bytes_) {
      iov.iov_len += d.size();
      if (++segs_[last] == 2) {
        auto& h = msgs_[last].msg_hdr;
        h.msg_control = ctrl_[last].bytes;
        h.msg_controllen = sizeof ctrl_[last].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto seg16 = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &seg16, sizeof seg16);
      }
      return;
    }
  }
  iov_[count_] = {const_cast<std::uint8_t*>(d.data()), d.size()};
  seg_[count_] = d.size();
  segs_[count_] = 1;
  msgs_[count_] = {};
  msgs_[count_].msg_hdr.msg_iov = &iov_[count_];
  msgs_[count_].msg_hdr.msg_iovlen = 1;
  ++count_;
}

UdpSendBatch::Progress UdpSendBatch::send_some(int fd) {
  while (next_ < count_) {
    if (single_ > 0 || (segs_[next_] > 1 && !gso_)) {
      // A run the kernel would not take whole: its datagrams one by one.
      const auto* base = static_cast<const std::uint8_t*>(iov_[next_].iov_base);
      const std::size_t len = iov_[next_].iov_len;
      while (single_ < len) {
        const std::size_t n = std::min(seg_[next_], len - single_);
        if (::send(fd, base + single_, n, MSG_DONTWAIT) < 0) {
          const int e = errno;
          if (e == EINTR) continue;
          if (e == EAGAIN || e == EWOULDBLOCK) return {Progress::would_block};
          single_ += n;
          return {Progress::refused, e};
        }
        single_ += n;
      }
      single_ = 0;
      ++next_;
      continue;
    }
    const int r = ::sendmmsg(fd, &msgs_[next_], static_cast<unsigned>(count_ - next_), MSG_DONTWAIT);
    if (r > 0) {
      next_ += static_cast<std::size_t>(r);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return {Progress::would_block};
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
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    if (gro_) {
      msgs_[i].msg_hdr.msg_control = ctrl_[i].bytes;
      msgs_[i].msg_hdr.msg_controllen = sizeof ctrl_[i].bytes;
    }
  }
  for (;;) {
    const int m = call(fd, msgs_.data(), kMessages, MSG_DONTWAIT, nullptr);
    if (m >= 0) return m;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

Datagrams UdpRecvBatch::datagrams(std::size_t i) const {
  const auto& msg = msgs_[i];
  if (msg.msg_len == 0 || (msg.msg_hdr.msg_flags & MSG_TRUNC)) return {{}, 1};
  const std::span<const std::uint8_t> whole(bufs_.data() + i * kMaxDatagram, msg.msg_len);
  std::size_t seg = whole.size();
  if (gro_) {
    auto& h = const_cast<msghdr&>(msg.msg_hdr);
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int g = 0;
        std::memcpy(&g, CMSG_DATA(c), sizeof g);
        if (g > 0) seg = static_cast<std::size_t>(g);
      }
    }
  }
  return {whole, seg};
}

// The default socket buffers (about 200 KB) hold under 2 ms of datagrams at a gigabit: a thread
// that is not scheduled for that long would make the kernel drop the rest, and TCP inside the
// tunnel takes every drop as congestion. Root (the tunnel runs as root) may exceed the system's
// maximum; otherwise the size is capped at it.
void enlarge_socket_buffers(int fd) {
  constexpr int kSize = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSize, sizeof kSize) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSize, sizeof kSize);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSize, sizeof kSize) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSize, sizeof kSize);
}

Offloads enable_offloads(int fd) {
  const int on = 1, off = 0;
  Offloads o;
  o.gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  o.gso = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &off, sizeof off) == 0;
  return o;
}

}  // namespace corvane::tunnel
