#pragma once
// The aggregator's side of the bonding tests: a plain UDP socket on 127.0.0.1.
#include "relay_common/bonding.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <vector>

namespace corvane::testing {

class Peer {
 public:
  explicit Peer(std::uint16_t port = 0) { open(port); }
  ~Peer() { close(); }
  void open(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 300000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Room for a burst the test reads only afterwards (root may go past the system's cap).
  void set_receive_buffer(int bytes) {
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  boost::asio::ip::udp::endpoint endpoint() const { return {boost::asio::ip::address_v4::loopback(), port_}; }
  std::uint16_t port() const { return port_; }
  // The next datagram and where it came from; empty after 300 ms of silence.
  std::vector<std::uint8_t> receive(std::uint16_t* from_port = nullptr) {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return {};
    if (from_port) *from_port = ntohs(from.sin_port);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  void send_to(std::uint16_t port, std::span<const std::uint8_t> d) {
    send_to(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port), d);
  }
  // To a link bound elsewhere on loopback (127.0.0.2, say).
  void send_to(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    a.sin_port = htons(to.port());
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};


// A data datagram as the aggregator frames it.
inline std::vector<std::uint8_t> data_datagram(std::uint32_t sequence, std::vector<std::uint8_t> payload) {
  relay_common::BondingHeader h;
  h.sequence = sequence;
  h.channel_id = 1;
  h.payload_len = static_cast<std::uint16_t>(payload.size());
  std::vector<std::uint8_t> d(relay_common::HEADER_SIZE);
  h.write_to(d);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

}  // namespace corvane::testing
