// A response body relayed as it comes, from an origin that stalls: a browser that leaves
// meanwhile ends the exchange at once, upstream connection included, instead of both being
// held until the upstream time-out.
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mitm/proxy.hpp"
#include "mitm/served_proxy.hpp"
#include "mitm/test_origin.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"

namespace corvane::mitm {
namespace {

using corvane::testing::eventually;
using corvane::testing::Gate;

// Takes up to 1 KiB of HTML for its response hook; everything else streams through.
class PageHandler : public Handler {
 public:
  std::unique_ptr<Handler> clone() const override { return std::make_unique<PageHandler>(*this); }
  std::optional<Reply> on_request(const RequestHead&) override { return std::nullopt; }
  std::size_t want_body(const RequestHead&, const ResponseHead& head) override {
    return head[http::field::content_type] == "text/html" ? 1024 : 0;
  }
};

// Answers one connection with `start` (a head and the first part of a body that never
// ends), then only reads: `closed` opens when the proxy closes its side.
class StallingOrigin {
 public:
  explicit StallingOrigin(std::string start)
      : start_(std::move(start)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StallingOrigin() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  Gate closed;

 private:
  asio::awaitable<void> serve() {
    constexpr auto with_error = asio::as_tuple(asio::use_awaitable);
    auto [ec, s] = co_await acceptor_.async_accept(with_error);
    if (ec) co_return;
    asio::streambuf request;
    auto [rec, head] = co_await asio::async_read_until(s, request, "\r\n\r\n", with_error);
    if (rec) co_return;
    auto [wec, sent] = co_await asio::async_write(s, asio::buffer(start_), with_error);
    if (wec) co_return;
    char byte;
    for (;;) {
      auto [eof, n] = co_await s.async_read_some(asio::buffer(&byte, 1), with_error);
      if (eof) break;
    }
    closed.open();
  }

  std::string start_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

ProxyOptions options_for(std::uint16_t origin_port) {
  ProxyOptions options;
  options.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  options.ca = testing::TestPki("Streamed Response Root").ca;
  options.handler = std::make_shared<PageHandler>();
  options.resolve = [origin_port](std::string, std::uint16_t) -> asio::awaitable<Result<std::vector<tcp::endpoint>>> {
    co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), origin_port}};
  };
  options.allow_loopback_upstream = true;
  return options;
}

std::string hex(std::size_t n) {
  char out[20];
  std::snprintf(out, sizeof out, "%zx", n);
  return out;
}

TEST(StreamedResponse, ABrowserLeavingMidBodyClosesTheUpstreamConnectionAtOnce) {
  const std::string part = std::string(4000, 'p') + "!";
  const std::string chunk = hex(part.size()) + "\r\n" + part + "\r\n";
  struct Framing {
    const char* name;
    std::string start;
  };
  const Framing framings[] = {
      {"by its length", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000000\r\n\r\n" +
                            part},
      {"chunked", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      chunk},
      // Read for the hook first, then passed on as it comes with what was read of it.
      {"a page longer than the hook takes",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk},
  };
  for (const auto& framing : framings) {
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(std::string(framing.name) + (reset ? ", browser resets" : ", browser closes"));
      StallingOrigin origin(framing.start);
      ProxyOptions options = options_for(origin.port());
      // The time-out a held connection would wait for.
      options.upstream_idle_timeout = std::chrono::seconds(120);
      testing::ServedProxy proxy(std::move(options));
      asio::io_context client_io;
      tcp::socket s(client_io);
      s.connect(proxy.server->local_endpoint());
      asio::write(s, asio::buffer(std::string("GET http://site.test/stream HTTP/1.1\r\nHost: site.test\r\n\r\n")));
      asio::streambuf in;
      // The part's last byte: one byte, so that no re-framing of the body can split it.
      asio::read_until(s, in, '!');
      ASSERT_TRUE(std::string(asio::buffers_begin(in.data()), asio::buffers_end(in.data())).starts_with("HTTP/1.1 200"));
      ASSERT_EQ(proxy.server->open_connections(), 1u);
      boost::system::error_code ec;
      if (reset) {
        s.set_option(asio::socket_base::linger(true, 0), ec);
      } else {
        // Nothing left unread, so that the close is a FIN and not a reset.
        s.non_blocking(true);
        char rest[4096];
        while (s.read_some(asio::buffer(rest), ec) > 0) {
        }
      }
      s.close(ec);
      const auto left = std::chrono::steady_clock::now();
      EXPECT_TRUE(origin.closed.wait(std::chrono::seconds(5))) << "the upstream connection was held";
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left);
      std::printf("%-34s %-6s upstream closed after %lld ms\n", framing.name, reset ? "reset" : "close",
                  static_cast<long long>(waited.count()));
      EXPECT_TRUE(eventually([&] { return proxy.server->open_connections() == 0; }));
    }
  }
}

}  // namespace
}  // namespace corvane::mitm
