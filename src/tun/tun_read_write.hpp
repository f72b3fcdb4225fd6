// Whole-packet I/O on a TUN device, as the packet loop sees it. A fake implementation stands in
// for the device in tests of the loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace corvane::tun {

class TunReadWrite {
 public:
  virtual ~TunReadWrite() = default;

  // Reads one IP packet into `buffer` and yields its length (0 is possible and means nothing).
  // Safe to abandon: a read cancelled before it completes has not taken a packet off the device.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::error_code>> read(
      std::span<std::uint8_t> buffer) = 0;

  // Writes one whole IP packet.
  virtual boost::asio::awaitable<std::expected<void, std::error_code>> write(
      std::span<const std::uint8_t> packet) = 0;

  // Hands the device over to a packet loop that moves packets on threads of its own: yields a
  // non-blocking descriptor on which each read(2) takes one whole packet and each write(2) gives
  // one, and takes it out of the asynchronous runtime (which would otherwise wake up for every
  // packet with no one waiting). The device still owns and closes it; read and write above are
  // not used afterwards. -1 when the device has no such descriptor.
  virtual int release_descriptor() { return -1; }
};

}  // namespace corvane::tun
