// The TUN device for real, inside a network namespace of this test process's own (so nothing
// outside it sees the interface, its address or its route).
#include "tun/tun_device.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace corvane::tun {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

class TunDeviceTest : public ::testing::Test {
 protected:
  // Runs once before any test: unshare moves the whole process into a new network namespace, so
  // every later test, and the ip command started through system(), see only its interfaces. A
  // failure is stored rather than thrown.
  static void SetUpTestSuite() {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      skip_reason_ = "/dev/net/tun is missing or not accessible";
    } else if (::unshare(CLONE_NEWNET) != 0) {
      skip_reason_ = std::string("cannot create a network namespace (needs root): ") + std::strerror(errno);
    } else {
      // Without IPv6 the kernel sends nothing of its own (router solicitations) into new devices.
      for (const char* f : {"/proc/sys/net/ipv6/conf/default/disable_ipv6", "/proc/sys/net/ipv6/conf/all/disable_ipv6"})
        if (FILE* fp = std::fopen(f, "w")) {
          // A file that cannot be opened is passed over; the read loop below also skips non-UDP
          // packets.
          std::fputs("1", fp);
          std::fclose(fp);
        }
    }
  }
  void SetUp() override {
    // skip_reason_ is static, so one failed suite setup skips every test of the suite.
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  // utun99 fits the 15-character interface name limit; the MTU and address are read back through
  // ioctl in the first test.
  TunConfig config() {
    TunConfig c;
    c.name = "utun99";
    c.address = asio::ip::make_address_v4("10.98.0.1");
    c.mtu = 1404;
    return c;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // The coroutine runs only inside run_for; restart is needed because an io_context that ran out
    // of work stays stopped until restarted.
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Fail now instead of blocking until the test runner's time limit.
      throw std::runtime_error("device operation timed out after 5 s");
    }
    // get rethrows any exception the coroutine ended with.
    return f.get();
  }

  static inline std::string skip_reason_;
  asio::io_context io_;
};

int udp_socket_bound(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

void send_udp(const char* to, std::uint16_t port, const std::string& text) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, to, &a.sin_addr);
  ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(s);
}

// IPv4/UDP packet with a valid header checksum and no UDP checksum.
std::vector<std::uint8_t> udp_packet(const char* src, const char* dst, std::uint16_t sport,
                                     std::uint16_t dport, const std::string& payload) {
  // 28 bytes are the 20-byte IPv4 header without options plus the 8-byte UDP header; the vector
  // starts zeroed, so identification, flags, fragment offset and the UDP checksum stay 0.
  std::vector<std::uint8_t> p(28 + payload.size(), 0);
  // Version 4 in the high nibble, header length 5 words (20 bytes) in the low.
  p[0] = 0x45;
  // Total length, big-endian: a 10-byte payload gives 38, stored as 0x00 0x26.
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  ::inet_pton(AF_INET, src, &p[12]);
  ::inet_pton(AF_INET, dst, &p[16]);
  // One's-complement sum of the ten 16-bit header words, taken while the checksum field is still
  // zero; carries are folded back, e.g. 0x2ABCD becomes 0xABCD + 2 = 0xABCF, and the complement is
  // stored.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[20] = static_cast<std::uint8_t>(sport >> 8), p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8), p[23] = static_cast<std::uint8_t>(dport);
  // The UDP length counts its own 8-byte header and the payload, not the IPv4 header.
  const std::size_t ulen = 8 + payload.size();
  p[24] = static_cast<std::uint8_t>(ulen >> 8), p[25] = static_cast<std::uint8_t>(ulen);
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

TEST_F(TunDeviceTest, CreatedConfiguredAndUpThenRemovedWhenDiscarded) {
  auto dev = TunDevice::create(io_.get_executor(), config());
  ASSERT_TRUE(dev.has_value()) << dev.error().describe();
  // The datagram socket serves only as the handle for the interface ioctls.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::strcpy(r.ifr_name, "utun99");
  ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &r), 0);
  EXPECT_TRUE(r.ifr_flags & IFF_UP);
  EXPECT_TRUE(r.ifr_flags & IFF_POINTOPOINT) << "a TUN device, no link layer";
  ASSERT_EQ(::ioctl(s, SIOCGIFMTU, &r), 0);
  EXPECT_EQ(r.ifr_mtu, 1404);
  ASSERT_EQ(::ioctl(s, SIOCGIFADDR, &r), 0);
  EXPECT_EQ(ntohl(reinterpret_cast<sockaddr_in*>(&r.ifr_addr)->sin_addr.s_addr), 0x0a620001u);
  ASSERT_EQ(::ioctl(s, SIOCGIFNETMASK, &r), 0);
  // An all-ones mask: the device's address covers a single host.
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&r.ifr_netmask)->sin_addr.s_addr, 0xffffffffu);
  ::close(s);

  // A second device of the same name cannot be made while the first is open.
  auto twin = TunDevice::create(io_.get_executor(), config());
  // The open device still holds the name, so the second creation fails at the TUNSETIFF ioctl,
  // which its error message names.
  ASSERT_FALSE(twin.has_value());
  EXPECT_NE(twin.error().message().find("TUNSETIFF"), std::string::npos) << twin.error().describe();

  // reset destroys the device while the test still runs, so the check below sees what its
  // destructor did.
  dev->reset();
  EXPECT_EQ(::if_nametoindex("utun99"), 0u) << "the interface goes with the device";
}

TEST_F(TunDeviceTest, BadNameIsAnError) {
  auto c = config();
  // 21 characters, more than the 15 an interface name may hold.
  c.name = "a-name-longer-than-15";
  auto dev = TunDevice::create(io_.get_executor(), c);
  ASSERT_FALSE(dev.has_value());
  EXPECT_NE(dev.error().message().find("interface name"), std::string::npos);
}

TEST_F(TunDeviceTest, ReadsAndWritesWholePacketsAndAnAbandonedReadLosesNothing) {
  auto dev = TunDevice::create(io_.get_executor(), config());
  ASSERT_TRUE(dev.has_value()) << dev.error().describe();
  ASSERT_EQ(std::system("ip route add 10.98.0.0/24 dev utun99"), 0);
  TunDevice& tun = **dev;

  // A read that loses a race against a timer is abandoned before any packet exists...
  auto raced = run([&]() -> asio::awaitable<bool> {
    std::vector<std::uint8_t> buf(2048);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    // The || operator waits for whichever finishes first and cancels the other; index 1 of the
    // resulting variant means the timer won.
    auto r = co_await (tun.read(buf) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(raced);

  // ...and the next packet is read whole by the next read.
  send_udp("10.98.0.2", 9999, "hello through the device");
  // 65536 bytes hold any IPv4 packet, whose length field stops at 65535.
  auto packet = run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto n = co_await tun.read(buf);
      if (!n) co_return std::vector<std::uint8_t>{};
      // Skip anything else the kernel sends (e.g. IPv6 router solicitations).
      if (*n >= 20 && buf[0] >> 4 == 4 && buf[9] == 17) co_return std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n);
    }
  }());
  ASSERT_GE(packet.size(), 28u);
  // The packet's own total-length field equals the bytes read, so the read returned exactly one
  // packet, neither cut short nor merged, and the abandoned read took nothing.
  EXPECT_EQ(packet.size(), std::size_t(packet[2] << 8 | packet[3]));
  EXPECT_EQ(std::string(packet.begin() + 28, packet.end()), "hello through the device");

  // A packet written to the device reaches a local socket.
  int s = udp_socket_bound(7777);
  // With a two-second receive timeout, recv returns -1 instead of blocking if the written packet
  // never arrives.
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto reply = udp_packet("10.98.0.2", "10.98.0.1", 9999, 7777, "and back");
  auto w = run([&]() -> asio::awaitable<Result<void>> { co_return co_await tun.write(reply); }());
  ASSERT_TRUE(w.has_value()) << w.error().message();
  char got[64] = {};
  const ssize_t n = ::recv(s, got, sizeof got, 0);
  ::close(s);
  ASSERT_GT(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(n)), "and back");
}

}  // namespace
}  // namespace corvane::tun
