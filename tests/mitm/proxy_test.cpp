// The proxy facility with a handler of the test's own: what the proxy guarantees whatever the
// handler does.
#include "mitm/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "mitm/test_origin.hpp"

namespace corvane::mitm {
namespace {

using testing::Origin;
using testing::OriginReply;
using testing::raw_response;

// Replies 200 to CONNECTs to "blocked.test" (a handler fault the proxy must not pass on) and
// tags every HTML body with the URL its own copy saw.
class TagHandler : public Handler {
 public:
  std::unique_ptr<Handler> clone() const override { return std::make_unique<TagHandler>(*this); }
  std::optional<Reply> on_request(const RequestHead& request) override {
    url = std::string(request.target());
    if (url.starts_with("blocked.test")) return Reply(http::status::ok, 11);
    return std::nullopt;
  }
  std::size_t want_body(const RequestHead&, const ResponseHead& head) override {
    return head[http::field::content_type] == "text/html" ? 1024 : 0;
  }
  Reply on_response(ResponseHead head, std::string body) override {
    Reply r(std::move(head));
    r.body() = body + " url=" + url;
    r.prepare_payload();
    return r;
  }
  std::string url;
};

class ProxyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = generate_p256_key();
    auto cert = self_sign_root({"Test Root", "", std::time(nullptr) - 86400, std::time(nullptr) + 86400}, key->get());
    ProxyOptions options;
    options.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    options.ca = CertificateAuthority::create(std::move(*cert), std::move(*key)).value();
    options.handler = std::make_shared<TagHandler>();
    const auto origin_port = origin.port();
    options.resolve = [origin_port](std::string, std::uint16_t)
        -> asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> {
      co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), origin_port}};
    };
    server = ProxyServer::bind(io.get_executor(), std::move(options)).value();
    serving = asio::co_spawn(io, server->serve(), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    server->stop();
    EXPECT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    io.stop();
    thread.join();
  }

  std::string exchange(tcp::socket& s, const std::string& request) {
    asio::write(s, asio::buffer(request));
    asio::streambuf in;
    const std::size_t n = asio::read_until(s, in, "\r\n\r\n");
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    return head;
  }

  Origin origin{[](const auto& req) {
    // Closes after every response without saying so: the pooled connection goes stale.
    const bool html = req.target() != "/text";
    return OriginReply{raw_response(200, {{"Content-Type", html ? "text/html" : "text/plain"}}, "body"), true};
  }};
  asio::io_context io;
  std::shared_ptr<ProxyServer> server;
  std::future<void> serving;
  std::thread thread;
  asio::io_context client_io;
};

TEST_F(ProxyServerTest, ARefusedTunnelNeverLooksOpen) {
  tcp::socket s(client_io);
  s.connect(server->local_endpoint());
  const auto head = exchange(s, "CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 403")) << head;
  EXPECT_NE(head.find("Content-Length: 0"), std::string::npos);
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(origin.connections(), 0);
}

TEST_F(ProxyServerTest, EachRequestHasItsOwnHandlerAndStaleUpstreamsAreReplaced) {
  tcp::socket s(client_io);
  s.connect(server->local_endpoint());
  for (const std::string path : {"/a", "/b", "/c"}) {
    asio::write(s, asio::buffer("GET http://site.test" + path + " HTTP/1.1\r\nHost: site.test\r\n\r\n"));
    asio::streambuf in;
    asio::read_until(s, in, "url=http://site.test" + path);
    const std::string got(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_EQ(got.find("url=http://site.test/a", 1), path == "/a" ? got.find("url=") : std::string::npos);
  }
  // One browser connection, three upstream connections: each pooled one had been closed.
  EXPECT_EQ(origin.connections(), 3);
}

TEST_F(ProxyServerTest, StopEndsServingWithConnectionsOpen) {
  tcp::socket s(client_io);
  s.connect(server->local_endpoint());
  asio::write(s, asio::buffer(std::string("GET http://site.test/text HTTP/1.1\r\nHost: site.test\r\n\r\n")));
  asio::streambuf in;
  asio::read_until(s, in, "body");
  for (int i = 0; i < 100 && server->open_connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server->open_connections(), 1u);
  server->stop();
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(server->open_connections(), 0u);
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

}  // namespace
}  // namespace corvane::mitm
