#include "platform/udp_messages.hpp"

#include <netinet/udp.h>

#include <cstddef>
#include <cstring>

namespace corvane::platform {

static_assert(sizeof(UdpMessage) == sizeof(mmsghdr) && alignof(UdpMessage) == alignof(mmsghdr) &&
              offsetof(UdpMessage, hdr) == offsetof(mmsghdr, msg_hdr) &&
              offsetof(UdpMessage, len) == offsetof(mmsghdr, msg_len));

int send_messages(int fd, UdpMessage* msgs, unsigned count) {
  return ::sendmmsg(fd, reinterpret_cast<mmsghdr*>(msgs), count, MSG_DONTWAIT);
}

int receive_messages(int fd, UdpMessage* msgs, unsigned count) {
  return ::recvmmsg(fd, reinterpret_cast<mmsghdr*>(msgs), count, MSG_DONTWAIT, nullptr);
}

void put_segment_size(cmsghdr* c, std::uint16_t segment) {
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
}

std::size_t received_segment_size(const cmsghdr* c) {
  if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) return 0;
  int g = 0;
  std::memcpy(&g, CMSG_DATA(c), sizeof g);
  return g > 0 ? static_cast<std::size_t>(g) : 0;
}

Offloads enable_offloads(int fd) {
  const int on = 1, off = 0;
  Offloads o;
  o.gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  o.gso = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &off, sizeof off) == 0;
  return o;
}

// The default socket buffers (about 200 KB) hold under 2 ms of datagrams at a gigabit: a thread
// that is not scheduled for that long would make the kernel drop the rest, and TCP inside the
// tunnel takes every drop as congestion. Root (the tunnel runs as root) may exceed the system's
// maximum; otherwise the size is capped at it.
void enlarge_socket_buffers(int fd) {
  constexpr int kSize = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSize, sizeof kSize) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSize, sizeof kSize);
  set_send_buffer_size(fd, kSize);
}

bool set_send_buffer_size(int fd, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) == 0 ||
         ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

}  // namespace corvane::platform
