/*
 * Wraps one end of a socket pair as the loop's device and keeps the other for the test.
 * hold_reads() starts a thread that pins the loop's reader in a blocking read; release_reads() or
 * the destructor stops that thread, joins it, and only then closes descriptors.
 */
#include "support/descriptor_tun.hpp"

#include "support/socket_pair_device.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace corvane::testing {

DescriptorTun::DescriptorTun() {
  int sv[2];
  // On failure the test is marked failed and both descriptors stay -1.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return;
  }
  loop_fd_ = sv[0];
  peer_fd_ = sv[1];
}

DescriptorTun::~DescriptorTun() {
  *holding_ = false;
  if (holder_.joinable()) holder_.join();
  if (peer_fd_ >= 0) ::close(peer_fd_);
  // After device() the loop's end belongs to the returned device.
  if (!handed_over_ && loop_fd_ >= 0) ::close(loop_fd_);
}

std::unique_ptr<tun::TunReadWrite> DescriptorTun::device() {
  handed_over_ = true;
  return std::make_unique<SocketPairDevice>(loop_fd_, closed_);
}

void DescriptorTun::hold_reads() {
  *holding_ = true;
  holder_ = std::thread([fd = loop_fd_, peer = peer_fd_, holding = holding_] {
    // The loop sets O_NONBLOCK once its threads have the descriptor; nothing announces that.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every millisecond, for up to ten seconds, until the loop sets O_NONBLOCK or release
    // stops the wait.
    while (*holding && (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) {
      if (std::chrono::steady_clock::now() >= limit) {
        ADD_FAILURE() << "the loop never took the device's descriptor";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!*holding) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Wakes the reading thread: it reads this packet, and its next read blocks.
    const auto packet = ipv4_packet(0);
    (void)::send(peer, packet.data(), packet.size(), MSG_DONTWAIT);
  });
}

void DescriptorTun::release_reads() {
  *holding_ = false;
  if (holder_.joinable()) holder_.join();
  // A destroyed device may have closed its descriptor, so nothing is touched.
  if (closed()) return;
  ::fcntl(loop_fd_, F_SETFL, ::fcntl(loop_fd_, F_GETFL) | O_NONBLOCK);
  const auto packet = ipv4_packet(1);
  (void)::send(peer_fd_, packet.data(), packet.size(), MSG_DONTWAIT);
}

}  // namespace corvane::testing
