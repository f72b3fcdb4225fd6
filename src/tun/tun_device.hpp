// The TUN device of the tunnel (made by platform/tun.hpp). Created configured
// and up; owned by one holder at a time; closed when discarded.
#pragma once

#include "tun/tun_read_write.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::tun {

struct TunConfig {
  std::string name = "utun99";  // at most 15 characters
  boost::asio::ip::address_v4 address;
  boost::asio::ip::address_v4 netmask = boost::asio::ip::address_v4::broadcast();  // 255.255.255.255
  std::uint16_t mtu = 1420;
};

class TunDevice final : public TunReadWrite {
 public:
  // Creates the interface, sets address, netmask and MTU and brings it up. The error's message
  // names the step that failed and the system's reason, e.g. "TUNSETIFF: Operation not
  // permitted (os error 1)".
  static Result<std::unique_ptr<TunDevice>> create(
      const boost::asio::any_io_executor& executor, const TunConfig& config);

  ~TunDevice() override;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> packet) override;

  // Takes one packet if one is waiting, without blocking: std::nullopt when none is. Lets a
  // reader drain a burst after one awaited read instead of waking up once per packet.
  Result<std::optional<std::size_t>> try_read(std::span<std::uint8_t> buffer);

  int release_descriptor() override;

  const std::string& name() const { return name_; }
  std::uint16_t mtu() const { return mtu_; }

 private:
  TunDevice(boost::asio::posix::stream_descriptor fd, std::string name, std::uint16_t mtu);
  boost::asio::posix::stream_descriptor fd_;
  int released_fd_ = -1;  // after release_descriptor(): the descriptor, closed by the destructor
  std::string name_;
  std::uint16_t mtu_;
};

}  // namespace corvane::tun
