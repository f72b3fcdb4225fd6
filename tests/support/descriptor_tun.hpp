#pragma once
// A TUN device for tests of the tunnel manager without root, run by the packet loop's threads as
// the product runs a real one: the loop takes its descriptor, one end of a SOCK_SEQPACKET pair
// (one packet per read and write, like a TUN descriptor); the test holds the other end.
#include "tun/tun_read_write.hpp"

#include <atomic>
#include <memory>
#include <thread>

namespace corvane::testing {

class DescriptorTun {
 public:
  DescriptorTun();
  ~DescriptorTun();
  DescriptorTun(const DescriptorTun&) = delete;
  DescriptorTun& operator=(const DescriptorTun&) = delete;

  // The device to hand to the loop (or to return from a device factory); it marks this object
  // closed when destroyed. Only one device per DescriptorTun.
  std::unique_ptr<tun::TunReadWrite> device();
  bool closed() const { return closed_->load(); }
  // The system's side of the device.
  int peer() const { return peer_fd_; }

  // A device stuck in the kernel, so that the loop cannot let go of it: once the loop has made
  // the descriptor non-blocking, it is made blocking again under it and one packet is sent, so
  // that the loop's reading thread ends up in a read(2) that its stop cannot interrupt. Call
  // before the loop takes the device. release_reads() lets that read return.
  void hold_reads();
  void release_reads();

 private:
  int loop_fd_ = -1;
  int peer_fd_ = -1;
  bool handed_over_ = false;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> holding_ = std::make_shared<std::atomic<bool>>(false);
  std::thread holder_;
};

}  // namespace corvane::testing
