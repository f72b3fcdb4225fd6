// The device and socket entry points on macOS, built there alone, beside backend_macos.cpp.
#include <sys/socket.h>

#include <cerrno>

#include "platform/tun.hpp"
#include "platform/udp_messages.hpp"
#include "platform/wake_event.hpp"

namespace corvane::platform {

// A utun device is made through the kernel control socket of the macOS SDK.
Result<int> open_tun_device(const TunSettings&) {
  return std::unexpected(Error(Error::Code::unsupported, "TUN devices are not supported on this platform"));
}

namespace {
// No batched calls here: one call per message, stopping at the first that fails.
template <class Call>
int message_by_message(UdpMessage* msgs, unsigned count, Call call) {
  unsigned i = 0;
  for (; i < count; ++i) {
    const ssize_t n = call(msgs[i].hdr);
    if (n < 0) return i > 0 ? static_cast<int>(i) : -1;
    msgs[i].len = static_cast<unsigned>(n);
  }
  return static_cast<int>(i);
}
}  // namespace

int send_messages(int fd, UdpMessage* msgs, unsigned count) {
  return message_by_message(msgs, count, [fd](msghdr& h) { return ::sendmsg(fd, &h, MSG_DONTWAIT); });
}

int receive_messages(int fd, UdpMessage* msgs, unsigned count) {
  return message_by_message(msgs, count, [fd](msghdr& h) { return ::recvmsg(fd, &h, MSG_DONTWAIT); });
}

// Without offloads (enable_offloads grants none) no send is segmented and no message holds more
// than one datagram.
void put_segment_size(cmsghdr*, std::uint16_t) {}
std::size_t received_segment_size(const cmsghdr*) { return 0; }
Offloads enable_offloads(int) { return {}; }

// No forced sizes here: as large as the system's maximum allows.
void enlarge_socket_buffers(int fd) {
  constexpr int kSize = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSize, sizeof kSize);
  set_send_buffer_size(fd, kSize);
}

bool set_send_buffer_size(int fd, int bytes) {
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

// A kqueue with an EVFILT_USER event would be the one descriptor to poll and trigger; without a
// wake event the packet loop keeps to its coroutines.
int open_wake_event() {
  errno = ENOSYS;
  return -1;
}
void signal_wake_event(int) {}

}  // namespace corvane::platform
