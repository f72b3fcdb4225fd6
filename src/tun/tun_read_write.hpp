// Whole-packet I/O on a TUN device, as the packet loop sees it. A fake implementation stands in
// for the device in tests of the loop.
#pragma once

#include "errors/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace corvane::tun {

// A failed packet read or write: `io`, the system's number where there is one, and the
// system's description alone as the message ("Input/output error"), since the loop's log lines
// put their own words before it.
inline Error packet_io_error(const std::error_code& ec) {
  Error e(Error::Code::io, ec.message());
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return std::move(e).with_errno(ec.value());
  return e;
}

class TunReadWrite {
 public:
  virtual ~TunReadWrite() = default;

  // Reads one IP packet into `buffer` and yields its length (0 is possible and means nothing).
  // Safe to abandon: a read cancelled before it completes has not taken a packet off the device.
  virtual boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;

  // Writes one whole IP packet.
  virtual boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet) = 0;

  // Hands the device over to a packet loop that moves packets on threads of its own: yields a
  // non-blocking descriptor on which each read(2) takes one whole packet and each write(2) gives
  // one, and takes it out of the asynchronous runtime (which would otherwise wake up for every
  // packet with no one waiting). The device still owns and closes it; read and write above are
  // not used afterwards. -1 when the device has no such descriptor.
  virtual int release_descriptor() { return -1; }
};

}  // namespace corvane::tun
