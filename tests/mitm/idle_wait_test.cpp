// A plain browser connection between two requests: how its wait for the next one ends (the
// next request, in whatever pieces it comes, or the browser leaving in any of its ways).
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "mitm/proxy.hpp"
#include "mitm/served_proxy.hpp"
#include "mitm/test_origin.hpp"

namespace corvane::mitm {
namespace {

using std::chrono::milliseconds;
using testing::Origin;
using testing::OriginReply;
using testing::raw_response;

class PassHandler : public Handler {
 public:
  std::unique_ptr<Handler> clone() const override { return std::make_unique<PassHandler>(*this); }
  std::optional<Reply> on_request(const RequestHead&) override { return std::nullopt; }
};

// The path's last segment is the body's length; every response is kept alive.
OriginReply route(const http::request<http::string_body>& req) {
  const std::string target(req.target());
  std::string body(std::stoul(target.substr(target.rfind('/') + 1)), ' ');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  return {raw_response(200, {{"Content-Type", "application/octet-stream"}}, body)};
}

class IdleWaitTest : public ::testing::Test {
 protected:
  IdleWaitTest() {
    ProxyOptions options;
    options.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    options.ca = testing::TestPki("Idle Wait Root").ca;
    options.handler = std::make_shared<PassHandler>();
    options.resolve = [this](std::string, std::uint16_t) -> asio::awaitable<Result<std::vector<tcp::endpoint>>> {
      co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), origin.port()}};
    };
    options.allow_loopback_upstream = true;
    options.threads = 1;
    proxy.emplace(std::move(options));
    server = proxy->server.get();
  }

  static std::string request(std::size_t length) {
    return "GET http://site.test/len/" + std::to_string(length) + " HTTP/1.1\r\nHost: site.test\r\n\r\n";
  }

  // One whole response of `length` body bytes: its status line, and whether the body is the
  // origin's exactly.
  static std::pair<std::string, bool> response(tcp::socket& s, std::size_t length) {
    asio::streambuf in;
    const std::size_t head_size = asio::read_until(s, in, "\r\n\r\n");
    const std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + head_size);
    in.consume(head_size);
    if (in.size() < length) asio::read(s, in, asio::transfer_exactly(length - in.size()));
    const std::string body(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    std::string expected(length, ' ');
    for (std::size_t i = 0; i < length; ++i) expected[i] = static_cast<char>('a' + i % 23);
    return {head.substr(0, head.find("\r\n")), body == expected};
  }

  // Open browser connections, once the count has settled at `want` (at most 5 s of waiting).
  std::size_t settled_connections(std::size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t now = server->open_connections();
    while (now != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
      now = server->open_connections();
    }
    return now;
  }

  Origin origin{route};
  std::optional<testing::ServedProxy> proxy;
  ProxyServer* server = nullptr;
  asio::io_context client_io;
};

// The bytes of the next request arrive while the connection waits for them, in pieces: the
// wait takes none of them, and the head read after it gets them all.
TEST_F(IdleWaitTest, TheNextRequestIsReadWholeWhateverPiecesItComesIn) {
  struct Case {
    const char* name;
    std::size_t first;  // bytes of the next request sent alone, before the rest
  };
  const Case cases[] = {
      {"whole", 0},
      {"its first byte alone", 1},
      {"the head cut before its end", 30},
  };
  tcp::socket s(client_io);
  s.connect(server->local_endpoint());
  asio::write(s, asio::buffer(request(10)));
  ASSERT_EQ(response(s, 10), std::make_pair(std::string("HTTP/1.1 200 X"), true));
  std::size_t length = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string next = request(length);
    if (c.first > 0) {
      asio::write(s, asio::buffer(next.data(), c.first));
      // Long enough for the loop to see the piece on its own.
      std::this_thread::sleep_for(milliseconds(50));
    }
    asio::write(s, asio::buffer(next.data() + c.first, next.size() - c.first));
    EXPECT_EQ(response(s, length), std::make_pair(std::string("HTTP/1.1 200 X"), true));
    // A byte lost would still parse (as another method): the origin saw what was sent.
    const auto got = origin.last_request();
    EXPECT_EQ(got.method_string(), "GET");
    EXPECT_EQ(got.target(), "/len/" + std::to_string(length));
    length += 7001;
  }
  EXPECT_EQ(origin.connections(), 1);
}

// A browser that leaves while its connection waits for the next request ends the connection
// at once, however it leaves; a half-close is answered by the proxy's own.
TEST_F(IdleWaitTest, ABrowserLeavingDuringTheWaitEndsItsConnection) {
  enum class Leave { close, reset, half_close };
  struct Case {
    const char* name;
    Leave how;
  };
  const Case cases[] = {
      {"closed", Leave::close},
      {"reset", Leave::reset},
      {"half-closed", Leave::half_close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s(client_io);
    s.connect(server->local_endpoint());
    asio::write(s, asio::buffer(request(10)));
    ASSERT_EQ(response(s, 10).first, "HTTP/1.1 200 X");
    ASSERT_EQ(server->open_connections(), 1u);
    boost::system::error_code ec;
    switch (c.how) {
      case Leave::close:
        s.close(ec);
        break;
      case Leave::reset:
        s.set_option(asio::socket_base::linger(true, 0), ec);
        s.close(ec);
        break;
      case Leave::half_close: {
        s.shutdown(tcp::socket::shutdown_send, ec);
        char byte;
        s.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
        break;
      }
    }
    EXPECT_EQ(settled_connections(0), 0u);
  }
}

}  // namespace
}  // namespace corvane::mitm
