#pragma once
// Many UDP datagrams per system call, for the packet loop, and the kernel's UDP offloads. These
// are on the per-packet path: plain functions, no interface to call through. Linux: sendmmsg and
// recvmmsg, UDP_SEGMENT and UDP_GRO; macOS: one sendmsg or recvmsg per message, no offloads.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace corvane::platform {

// One message of a batch: its header and, once received (or sent), its length in bytes. Laid
// out as Linux's own batch entry (struct mmsghdr), so a batch goes to the kernel as it is.
struct UdpMessage {
  msghdr hdr;
  unsigned len;
};

// Sends messages [0, count) on `fd` without waiting, in order: how many went (at least one), or
// -1 with errno set when the first did not.
int send_messages(int fd, UdpMessage* msgs, unsigned count);

// Receives up to `count` messages waiting on `fd` without waiting: how many came (their len and
// hdr.msg_flags set), or -1 with errno set (EAGAIN: none waiting).
int receive_messages(int fd, UdpMessage* msgs, unsigned count);

// The control message room for a segmented send's datagram length (UDP_SEGMENT's 16 bits).
inline constexpr std::size_t kSegmentControlSpace = CMSG_SPACE(sizeof(std::uint16_t));
// The control message room for a received message's datagram length (UDP_GRO's int).
inline constexpr std::size_t kReceivedSegmentControlSpace = CMSG_SPACE(sizeof(int));

// Fills `c` (with at least kSegmentControlSpace bytes behind it) to send a message as datagrams
// of `segment` bytes each, the last maybe shorter.
void put_segment_size(cmsghdr* c, std::uint16_t segment);

// The datagram length a received control message gives for a message holding several
// datagrams; 0 when `c` is another control message.
std::size_t received_segment_size(const cmsghdr* c);

// Asks the kernel for both offloads on a UDP socket; each flag tells whether it was granted.
struct Offloads {
  bool gso = false;
  bool gro = false;
};
Offloads enable_offloads(int fd);

// 4 MiB socket buffers, past the system's maximum where this process may (see the source for why).
void enlarge_socket_buffers(int fd);

// Sets the socket's send buffer to `bytes`, past the system's maximum where this process may (on
// Linux as root), else as much as the maximum allows: whether either was taken.
bool set_send_buffer_size(int fd, int bytes);

}  // namespace corvane::platform
