#pragma once
// The packet loop's threads without root: a "device" that is one end of a SOCK_SEQPACKET socket
// pair (one packet per read and write, like a TUN descriptor), numbered IPv4 packets to send
// through it, a bounded wait for one message, and the server's engine for the loop's keys.
#include "tun/tun_read_write.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/tunnel.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace corvane::testing {

// A device that is only a descriptor: the loop must take it through release_descriptor.
class SocketPairDevice : public tun::TunReadWrite {
 public:
  SocketPairDevice(int fd, std::shared_ptr<std::atomic<bool>> closed) : fd_(fd), closed_(std::move(closed)) {}
  ~SocketPairDevice() override {
    ::close(fd_);
    *closed_ = true;
  }
  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    ADD_FAILURE() << "the threaded loop must not use the awaitable read";
    co_return std::unexpected(tun::packet_io_error(std::make_error_code(std::errc::operation_not_supported)));
  }
  boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t>) override {
    ADD_FAILURE() << "the threaded loop must not use the awaitable write";
    co_return std::unexpected(tun::packet_io_error(std::make_error_code(std::errc::operation_not_supported)));
  }
  int release_descriptor() override { return fd_; }

 private:
  int fd_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// A valid-looking IPv4 packet of a length that varies with `seq`, carrying `seq` at byte 20.
inline std::vector<std::uint8_t> ipv4_packet(std::uint32_t seq) {
  const std::size_t size = 40 + (seq * 53) % 1380;
  std::vector<std::uint8_t> p(size, static_cast<std::uint8_t>(seq * 7));
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  std::memcpy(p.data() + 20, &seq, sizeof seq);
  return p;
}

// The server's UDP socket on 127.0.0.1 and the loop's, connected to each other; the loop's is an
// Asio socket, as the tunnel manager hands it over. The caller closes `server_fd`.
struct LoopbackUdp {
  boost::asio::ip::udp::socket loop;
  int server_fd = -1;
};
inline LoopbackUdp loopback_udp(boost::asio::io_context& io) {
  namespace ip = boost::asio::ip;
  const int server_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(server_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(server_fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ip::udp::socket loop(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  loop.connect(ip::udp::endpoint(ip::address_v4::loopback(), ntohs(sa.sin_port)));
  sa.sin_port = htons(loop.local_endpoint().port());
  EXPECT_EQ(::connect(server_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return {std::move(loop), server_fd};
}

// Receives one message on `fd` within `timeout`; empty when none came.
inline std::vector<std::uint8_t> recv_within(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
  std::vector<std::uint8_t> buf(65536);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// The server's engine for a loop whose own key is `client_key`; `server_key` is what the loop
// is given as its peer's.
inline std::unique_ptr<wireguard::Tunnel> server_engine(const wireguard::SecretKey& client_key,
                                                        const wireguard::SecretKey& server_key) {
  wireguard::TunnelConfig cfg;
  cfg.private_key = server_key;
  cfg.peer_public_key = wireguard::public_key_of(client_key);
  cfg.local_index = 7;
  auto made = wireguard::Tunnel::create(std::move(cfg));
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : nullptr;
}

}  // namespace corvane::testing
