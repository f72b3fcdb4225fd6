// Who may use the proxy and where it may go: it runs as root on a port every local account can
// reach, so it serves only the accounts it is given (and root), never connects to this
// machine's own services on anyone's behalf, and no single account can hold every slot.
#include "mitm/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "mitm/destination_policy.hpp"
#include "mitm/peer_credentials.hpp"
#include "mitm/test_origin.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace corvane::mitm {
namespace {

using testing::Origin;
using testing::OriginReply;
using testing::raw_response;
using std::chrono::milliseconds;

constexpr uid_t kOtherUid = 65534;

OriginReply hello(const http::request<http::string_body>&) {
  return {raw_response(200, {{"Content-Type", "text/plain"}}, "reached"), false};
}

class Plain : public Handler {
 public:
  std::unique_ptr<Handler> clone() const override { return std::make_unique<Plain>(); }
  std::optional<Reply> on_request(const RequestHead&) override { return std::nullopt; }
};

class LocalAccessTest : public ::testing::Test {
 protected:
  void bind(const std::function<void(ProxyOptions&)>& adjust = {}) {
    auto key = generate_p256_key();
    auto cert = self_sign_root({"Access Test Root", "", std::time(nullptr) - 86400, std::time(nullptr) + 86400},
                               key->get());
    ProxyOptions options;
    options.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    options.ca = CertificateAuthority::create(std::move(*cert), std::move(*key)).value();
    options.handler = std::make_shared<Plain>();
    // Names under .test are the origin's (on loopback); every other name asks the system.
    const std::uint16_t origin_port = origin.port();
    options.resolve = [origin_port, system = system_resolver()](std::string host, std::uint16_t port)
        -> asio::awaitable<corvane::Result<std::vector<tcp::endpoint>>> {
      if (host.ends_with(".test"))
        co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), origin_port}};
      co_return co_await system(std::move(host), port);
    };
    if (adjust) adjust(options);
    server = ProxyServer::bind(io.get_executor(), std::move(options)).value();
  }
  // The listener is open from bind() on: connections made before this wait to be accepted.
  void serve() {
    serving = asio::co_spawn(io, server->serve(), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  void start(const std::function<void(ProxyOptions&)>& adjust = {}) {
    bind(adjust);
    serve();
  }
  void TearDown() override {
    if (!server) return;
    server->stop();
    EXPECT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    io.stop();
    thread.join();
    server.reset();
    io.restart();
  }

  // Connects to the proxy as `uid` (a forked child that drops root first), sends `request`
  // and returns everything it read until the proxy closed (at most 3 s). `once_sent` runs when
  // the request has been sent; with `leave` the child closes its socket then, without reading.
  std::string exchange_as(uid_t uid, const std::string& request, const std::function<void()>& once_sent = {},
                          bool leave = false) {
    int out[2], sent[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(sent), 0);
    const tcp::endpoint proxy = server->local_endpoint();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      ::close(sent[0]);
      if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                                 ::setresuid(uid, uid, uid) != 0))
        ::_exit(3);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(proxy.port());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
      timeval limit{3, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      (void)!::write(fd, request.data(), request.size());
      if (leave) ::close(fd);
      ::close(sent[1]);
      if (leave) ::_exit(0);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) (void)!::write(out[1], buf, static_cast<std::size_t>(n));
      ::_exit(n == 0 ? 0 : 5);  // 0: the proxy closed; 5: it kept the connection open
    }
    ::close(out[1]);
    ::close(sent[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(sent[0], buf, sizeof buf)) > 0) {
    }
    ::close(sent[0]);
    if (once_sent) once_sent();
    std::string got;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 5)) << status;
    return got;
  }

  // As the account the test speaks for (itself, unless a test says otherwise).
  std::string exchange(const std::string& request) { return exchange_as(client_uid, request); }

  uid_t client_uid = ::geteuid();

  Origin origin{hello};
  asio::io_context io;
  std::shared_ptr<ProxyServer> server;
  std::future<void> serving;
  std::thread thread;
};

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

const std::string kRequest = "GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n";

TEST(PeerCredentials, TheKernelNamesTheAccountBehindALoopbackConnection) {
  asio::io_context io;
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    const tcp::endpoint at(asio::ip::make_address(address), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (ec) {
      // Only a machine without IPv6 on loopback gets here.
      std::printf("skipped %s: %s\n", address, ec.message().c_str());
      continue;
    }
    acceptor.listen();
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    const auto uid = local_peer_uid(accepted.remote_endpoint(), accepted.local_endpoint());
    ASSERT_TRUE(uid) << uid.error().describe();
    EXPECT_EQ(*uid, ::geteuid());
    // A four-tuple no socket has is not anybody's.
    const tcp::endpoint nobody(accepted.remote_endpoint().address(), 1);
    EXPECT_FALSE(local_peer_uid(nobody, accepted.local_endpoint()));
    // Nor is a socket its program has closed, though the kernel still has it (and names root
    // as its owner): first waiting for our end's FIN, then in time-wait once we have closed.
    const tcp::endpoint peer = accepted.remote_endpoint(), local = accepted.local_endpoint();
    client.close();
    const auto closed = local_peer_uid(peer, local);
    EXPECT_FALSE(closed) << "uid " << *closed;
    accepted.close();
    const auto time_wait = local_peer_uid(peer, local);
    EXPECT_FALSE(time_wait) << "uid " << *time_wait;
  }
}

// A client that sends its request and closes before the proxy has accepted the connection
// (the accept loop busy with others) leaves a socket that no program holds any more, which the
// kernel names as root's: it is refused, never served as root. The same request from a client
// still there is served, so the refusal is the closed socket's.
TEST_F(LocalAccessTest, AClientGoneBeforeItsAcceptIsRefusedNotTakenForRoot) {
  // As the desktop user, when the test can be someone else; as itself otherwise (served too).
  if (::geteuid() == 0) client_uid = kOtherUid;
  struct Case {
    const char* name;
    bool leave;
  };
  const Case cases[] = {{"closed once its request was sent", true}, {"still there", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is accepted until the client has sent (and left); connections of the test's
    // own wait ahead of it.
    bind([&](ProxyOptions& o) {
      o.allowed_uids = {client_uid};
      o.allow_loopback_upstream = true;
    });
    asio::io_context client_io;
    std::vector<tcp::socket> ahead;
    for (int i = 0; i < 3; ++i) {
      ahead.emplace_back(client_io);
      ahead.back().connect(server->local_endpoint());
    }
    corvane::testing::LogCapture log;
    const int before = origin.requests();
    const auto got = exchange_as(client_uid, kRequest, [this] { serve(); }, c.leave);
    if (c.leave) {
      // Either outcome shows: the refusal logged, or the request at the origin.
      (void)corvane::testing::eventually(
          [&] { return log.count("Refused a connection") > 0 || origin.requests() > before; });
      EXPECT_EQ(log.count("Refused a connection whose local account is unknown"), 1u);
      EXPECT_EQ(origin.requests(), before);
    } else {
      EXPECT_EQ(status_line(got), "HTTP/1.1 200 X");
      EXPECT_EQ(origin.requests(), before + 1);
    }
    TearDown();
  }
}

TEST_F(LocalAccessTest, AnotherLocalAccountIsClosedAtOnceAndTheAllowedOnesAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  struct Case {
    const char* name;
    std::vector<uid_t> allowed;
    uid_t as;
    bool served;
  };
  const std::vector<Case> cases = {
      {"another account", {}, kOtherUid, false},
      {"another account, not the one allowed", {kOtherUid - 1}, kOtherUid, false},
      {"the desktop user allowed", {kOtherUid}, kOtherUid, true},
      {"root", {kOtherUid}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start([&](ProxyOptions& o) {
      o.allowed_uids = c.allowed;
      o.allow_loopback_upstream = true;
    });
    const int before = origin.requests();
    const auto got = exchange_as(c.as, kRequest);
    std::printf("%-40s as uid %u: %s\n", c.name, c.as, got.empty() ? "closed, nothing sent" : status_line(got).c_str());
    if (c.served) {
      EXPECT_EQ(status_line(got), "HTTP/1.1 200 X");
      EXPECT_EQ(origin.requests(), before + 1);
    } else {
      EXPECT_EQ(got, "");
      EXPECT_EQ(origin.requests(), before);
    }
    TearDown();
  }
}

TEST_F(LocalAccessTest, RefusalsAreLoggedAtMostOnceASecond) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  start([](ProxyOptions& o) { o.allow_loopback_upstream = true; });
  corvane::testing::LogCapture log;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(exchange_as(kOtherUid, kRequest), "");
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const auto lines = log.count("Refused a connection of another local account");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(static_cast<double>(lines), seconds + 1.0) << lines << " lines in " << seconds << " s";
}

// The destinations a browser never sends through its proxy, in every form the probe used; the
// same proxy with loopback origins allowed (tests only) reaches the origin, so each refusal is
// the policy's.
TEST_F(LocalAccessTest, DestinationsOnThisMachineAreRefusedInEveryForm) {
  // As the desktop user, when the test can be someone else (root is served all the same).
  if (::geteuid() == 0) client_uid = kOtherUid;
  const auto p = std::to_string(origin.port());
  const std::vector<std::string> authorities = {
      "127.0.0.1:" + p, "localhost:" + p, "0.0.0.0:" + p,          "127.1:" + p,      "2130706433:" + p,
      "[::1]:" + p,     "[::ffff:127.0.0.1]:" + p, "[::ffff:7f00:1]:" + p, "loop.test:" + p,  "169.254.1.1:" + p,
      "[fe80::1]:" + p, "0:" + p,
  };
  for (const bool allowed : {false, true}) {
    start([&](ProxyOptions& o) {
      o.allow_loopback_upstream = allowed;
      o.allowed_uids = {client_uid};
    });
    const auto own = std::to_string(server->local_endpoint().port());
    for (const auto& authority : authorities) {
      SCOPED_TRACE(authority + (allowed ? " (loopback allowed)" : ""));
      const int before = origin.requests();
      const auto plain =
          exchange("GET http://" + authority + "/x?code=1 HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
      if (!allowed) {
        const auto tunnel = exchange("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        std::printf("%-26s plain: %-26s CONNECT: %s\n", authority.c_str(), status_line(plain).c_str(),
                    status_line(tunnel).c_str());
        EXPECT_EQ(status_line(plain), "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(status_line(tunnel), "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(origin.requests(), before);
      } else if (authority == "127.0.0.1:" + p || authority == "loop.test:" + p || authority == "127.1:" + p ||
                 authority == "[::ffff:127.0.0.1]:" + p) {
        EXPECT_EQ(status_line(plain), "HTTP/1.1 200 X");
        EXPECT_EQ(origin.requests(), before + 1);
      }
    }
    // The proxy's own port, in every form, is a loop whatever the option says.
    corvane::testing::LogCapture log;
    for (const std::string host : {"127.0.0.1", "[::ffff:127.0.0.1]", "0.0.0.0", "localhost", "127.0.0.2"}) {
      SCOPED_TRACE(host + ":" + own);
      const auto authority = host + ":" + own;
      EXPECT_EQ(status_line(exchange("GET http://" + authority + "/x?code=secret HTTP/1.1\r\nHost: " + authority +
                                     "\r\n\r\n")),
                "HTTP/1.1 508 Loop Detected");
      EXPECT_EQ(status_line(exchange("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")),
                "HTTP/1.1 508 Loop Detected");
    }
    // Logged at the default level: the URL, never its query.
    EXPECT_GE(log.count("/x"), 1u);
    EXPECT_EQ(log.count("code=secret"), 0u);
    TearDown();
  }
}

TEST_F(LocalAccessTest, NoAccountHoldsMoreThanItsShareOfConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
  start([](ProxyOptions& o) {
    o.max_connections = 10;
    o.max_connections_per_uid = 2;
    o.allowed_uids = {kOtherUid};
    o.allow_loopback_upstream = true;
  });
  asio::io_context client_io;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(client_io);
    held.back().connect(server->local_endpoint());
  }
  (void)corvane::testing::eventually([&] { return server->open_connections() >= 2; });
  ASSERT_EQ(server->open_connections(), 2u);
  // Root's third connection is closed, though the proxy is far from its cap ...
  EXPECT_EQ(exchange(kRequest), "");
  // ... while the desktop user's first is served.
  EXPECT_EQ(status_line(exchange_as(kOtherUid, kRequest)), "HTTP/1.1 200 X");
  held.pop_back();
  (void)corvane::testing::eventually([&] { return server->open_connections() <= 1; });
  EXPECT_EQ(status_line(exchange(kRequest)), "HTTP/1.1 200 X");
}

}  // namespace
}  // namespace corvane::mitm
