// Applies the real nft transaction inside a network namespace of the test's own (never the
// host's ruleset) and checks what it drops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/linux/quic_block.hpp"
#include "runtime/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using corvane::runtime::ProcessRequest;
using corvane::runtime::SystemProcessRunner;

// Owns one descriptor and closes it when the scope ends; a failed socket() leaves -1, which the
// destructor skips, so the helpers below need no cleanup paths.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { if (fd >= 0) ::close(fd); }
};

// Any family other than AF_INET is filled in as IPv6; the port goes in network byte order, so 443
// is stored as htons(443).
sockaddr_storage address(int family, int port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
  }
  return ss;
}

// bind, sendto and connect are given the size of the concrete address struct for the family, not
// that of the larger sockaddr_storage holding it.
socklen_t length(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// Whether one datagram to a listener on the loopback port arrives.
bool udp_passes(int family, int port) {
  // The receiver is bound before the send so the datagram has a listener on loopback; a rule that
  // drops it shows as poll timing out after 300 ms and returning 0 rather than 1.
  Fd rx(::socket(family, SOCK_DGRAM, 0)), tx(::socket(family, SOCK_DGRAM, 0));
  auto to = address(family, port);
  if (::bind(rx.fd, reinterpret_cast<sockaddr*>(&to), length(family)) != 0) {
    ADD_FAILURE() << "bind udp " << port << ": " << std::strerror(errno);
    return false;
  }
  ::sendto(tx.fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), length(family));
  pollfd p{rx.fd, POLLIN, 0};
  return ::poll(&p, 1, 300) == 1;
}

// SO_REUSEADDR lets the port be bound again while an earlier connection on it sits in TIME_WAIT;
// on loopback connect succeeds once listen has run, without any accept.
bool tcp_connects(int family, int port) {
  Fd srv(::socket(family, SOCK_STREAM, 0)), cli(::socket(family, SOCK_STREAM, 0));
  auto at = address(family, port);
  int one = 1;
  ::setsockopt(srv.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(srv.fd, reinterpret_cast<sockaddr*>(&at), length(family)) != 0 || ::listen(srv.fd, 1) != 0)
    return false;
  return ::connect(cli.fd, reinterpret_cast<sockaddr*>(&at), length(family)) == 0;
}

// An empty string means success, so ASSERT_EQ(run(...), "") prints nft's exit code and stderr when
// it fails.
std::string run(SystemProcessRunner& runner, ProcessRequest r) {
  auto out = runner.run_sync(r);
  if (!out) return "could not start: " + out.error().message();
  if (!out->success()) return "exit " + std::to_string(out->exit_code) + ": " + out->err;
  return {};
}

TEST(NftQuicBlock, DropsUdp443OnlyWhileOn) {
  // unshare(CLONE_NEWNET) needs root; the new namespace starts with only lo, and that is down,
  // hence the ip call before any socket test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  SystemProcessRunner runner;
  ASSERT_EQ(run(runner, {.program = "ip", .args = {"link", "set", "lo", "up"}}), "");

  const corvane::testing::TempDir dir{"quicblock"};
  const std::string path = (dir / "quic.nft").string();
  std::ofstream(path) << corvane::platform::nft_quic_block_script();

  // A stale table from an earlier run, holding a rule of its own, is replaced.
  {
    const std::string stale = (dir / "stale.nft").string();
    // This stale table drops UDP 8443; once the real script is applied, the listing must not
    // mention 8443 and port 8443 must pass.
    std::ofstream(stale) << "table inet corvane_quic {\n chain output {\n"
                            "  type filter hook output priority 0; policy accept;\n"
                            "  udp dport 8443 drop\n }\n}\n";
    ASSERT_EQ(run(runner, corvane::platform::nft_quic_block_request(stale)), "");
  }
  ASSERT_EQ(run(runner, corvane::platform::nft_quic_block_request(path)), "");
  auto listing = runner.run_sync({.program = "nft", .args = {"list", "table", "inet", "corvane_quic"}});
  ASSERT_TRUE(listing);
  std::printf("table while on:\n%s", listing->out.c_str());
  EXPECT_EQ(listing->out.find("8443"), std::string::npos);

  // For each family only UDP 443 is dropped: UDP 8443 still arrives and TCP 443 still connects.
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "::1");
    EXPECT_FALSE(udp_passes(family, 443));
    EXPECT_TRUE(udp_passes(family, 8443));
    EXPECT_TRUE(tcp_connects(family, 443));
  }

  // After the table is deleted it must be gone from the listing and UDP 443 must arrive again on
  // both families.
  ASSERT_EQ(run(runner, corvane::platform::nft_quic_unblock_request()), "");
  auto after = runner.run_sync({.program = "nft", .args = {"list", "tables"}});
  ASSERT_TRUE(after);
  std::printf("tables after off: [%s]\n", after->out.c_str());
  EXPECT_EQ(after->out.find("corvane_quic"), std::string::npos);
  for (int family : {AF_INET, AF_INET6}) EXPECT_TRUE(udp_passes(family, 443));

  // Off twice is an error from nft: the caller sees it rather than a silent success.
  EXPECT_NE(run(runner, corvane::platform::nft_quic_unblock_request()), "");
}

}  // namespace
