// The proxy facility with a handler of the test's own: what the proxy guarantees whatever the
// handler does. Here: tunnels, upstream connections, framing and stopping.
#include "proxy_fixture.hpp"

namespace corvane::mitm::proxy_test {
namespace {

TEST_F(ProxyServerTest, ARefusedTunnelNeverLooksOpen) {
  start();
  tcp::socket s = connect();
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
  start();
  tcp::socket s = connect();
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

// Responses of known length that the origin keeps alive, whether relayed past the parser (a body
// the hook does not want) or through the hook: one upstream connection carries them all.
TEST_F(ProxyServerTest, AKeptAliveOriginConnectionCarriesTheNextRequests) {
  start();
  tcp::socket s = connect();
  asio::streambuf in;
  for (const std::string path : {"/len/100", "/len/70000", "/html/40", "/len/5"}) {
    SCOPED_TRACE(path);
    asio::write(s, asio::buffer("GET http://site.test" + path + " HTTP/1.1\r\nHost: site.test\r\n\r\n"));
    const std::size_t head_size = asio::read_until(s, in, "\r\n\r\n");
    const std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + head_size);
    in.consume(head_size);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    const auto at = head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << head;
    const std::size_t length = std::stoul(head.substr(at + 16));
    if (in.size() < length) asio::read(s, in, asio::transfer_exactly(length - in.size()));
    in.consume(length);
  }
  EXPECT_EQ(origin.connections(), 1);
}

std::string pattern(std::size_t n) {
  std::string body(n, ' ');
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

// Requests sent in one write, or a head in pieces, on one kept-alive connection: every answer
// in order, each body exactly as long as its Content-Length (a byte too many or too few would
// shift every later response), HEAD without one.
TEST_F(ProxyServerTest, HeadsAndBodiesKeepTheirFramingOnOneConnection) {
  start();
  const auto get = [](const std::string& method, std::size_t n) {
    return method + " http://site.test/len/" + std::to_string(n) + " HTTP/1.1\r\nHost: site.test\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // sent with a pause between them
    std::vector<std::pair<std::string, std::size_t>> answers;  // method and body length asked for
  };
  const std::size_t chunk = 64 * 1024;
  const std::string split = get("GET", 3);
  const Case cases[] = {
      {"pipelined, every size around the relay's chunk",
       {get("GET", 0) + get("GET", 1) + get("GET", chunk - 1) + get("GET", chunk) + get("GET", chunk + 1) +
        get("HEAD", 9) + get("GET", 3 << 20) + get("GET", 5)},
       {{"GET", 0}, {"GET", 1}, {"GET", chunk - 1}, {"GET", chunk}, {"GET", chunk + 1}, {"HEAD", 9},
        {"GET", 3 << 20}, {"GET", 5}}},
      {"a head in three pieces", {split.substr(0, 20), split.substr(20, 17), split.substr(37)}, {{"GET", 3}}},
      {"a head arriving with the start of the next", {split + split.substr(0, 30), split.substr(30)},
       {{"GET", 3}, {"GET", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s = connect();
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      // Paces the pieces so that each tends to reach the proxy as a read of its own; a merged
      // read is answered the same, it only covers less.
      if (i > 0) std::this_thread::sleep_for(milliseconds(50));
      asio::write(s, asio::buffer(c.writes[i]));
    }
    asio::streambuf in;
    for (const auto& [method, n] : c.answers) {
      SCOPED_TRACE(method + " " + std::to_string(n));
      const std::size_t head_size = asio::read_until(s, in, "\r\n\r\n");
      const std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + head_size);
      in.consume(head_size);
      ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
      EXPECT_NE(head.find("Content-Length: " + std::to_string(n) + "\r\n"), std::string::npos) << head;
      const std::size_t body_size = method == "HEAD" ? 0 : n;
      if (in.size() < body_size) asio::read(s, in, asio::transfer_exactly(body_size - in.size()));
      const std::string body(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + body_size);
      in.consume(body_size);
      EXPECT_TRUE(body == pattern(body_size)) << "body of " << body.size() << " bytes differs";
    }
    // Nothing more than was asked for: a last request's answer comes next, with no stray
    // byte before it.
    EXPECT_EQ(in.size(), 0u);
    asio::write(s, asio::buffer(get("GET", 7)));
    const std::size_t last = asio::read_until(s, in, "\r\n\r\n");
    const std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + last);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_NE(head.find("Content-Length: 7\r\n"), std::string::npos) << head;
  }
}

// A body that ends before its Content-Length: the browser's connection is cut, never left
// waiting or handed the next response as the rest of this one.
TEST_F(ProxyServerTest, ABodyCutShortAbortsTheBrowserConnection) {
  start();
  tcp::socket s = connect();
  asio::write(s, asio::buffer(std::string("GET http://site.test/cut HTTP/1.1\r\nHost: site.test\r\n\r\n")));
  const auto got = read_until_close(s, milliseconds(5000));
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.data.starts_with("HTTP/1.1 200")) << got.data;
  EXPECT_TRUE(got.data.ends_with("\r\n\r\nonly this")) << got.data;
}

// An intercepted tunnel's upstream connection is opened while the browser's handshake runs, and
// its first request uses it; one that no request took ends with its tunnel.
TEST_F(ProxyServerTest, ATunnelsUpstreamConnectionIsOpenedDuringTheBrowsersHandshake) {
  auto origin_key = generate_p256_key();
  auto origin_cert =
      self_sign_root({"Origin Root", "", std::time(nullptr) - 86400, std::time(nullptr) + 86400}, origin_key->get());
  auto origin_root = CertificateAuthority::create(std::move(*origin_cert), std::move(*origin_key)).value();
  const auto serving = [&](const std::string& host) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX_use_certificate(ctx->native_handle(), origin_root->leaf_for(host)->get());
    SSL_CTX_use_PrivateKey(ctx->native_handle(), origin_root->leaf_key());
    return ctx;
  };
  auto ctx = serving("tls.test");
  auto ctx2 = serving("tls2.test");
  Origin tls_origin(route, ctx.get());
  Origin tls2_origin(route, ctx2.get());
  ports = {{"tls.test", tls_origin.port()}, {"tls2.test", tls2_origin.port()}};
  X509_up_ref(origin_root->root());
  start([&](ProxyOptions& o) {
    o.trust = UpstreamRoots{{SharedX509(origin_root->root(), X509Free{})}};
    const auto resolve = o.resolve;
    o.resolve = [resolve](std::string host, std::uint16_t port)
        -> asio::awaitable<corvane::Result<std::vector<tcp::endpoint>>> {
      if (host == "nowhere.test") co_return std::unexpected(corvane::Error(corvane::Error::Code::network, "unknown host"));
      co_return co_await resolve(std::move(host), port);
    };
  });

  ssl::context client_ctx(ssl::context::tls_client);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.native_handle()), ca->root());
  client_ctx.set_verify_mode(ssl::verify_peer);
  struct Tunnel {
    tcp::socket socket;
    std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  };
  const auto open = [&](const std::string& host) {
    Tunnel t{connect(), nullptr};
    const auto head = exchange(t.socket, "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    t.tls = std::make_unique<ssl::stream<tcp::socket&>>(t.socket, client_ctx);
    SSL_set_tlsext_host_name(t.tls->native_handle(), host.c_str());
    t.tls->handshake(ssl::stream_base::client);
    return t;
  };
  const auto status_of = [](Tunnel& t, const std::string& host) {
    asio::write(*t.tls, asio::buffer("GET /len/4 HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    asio::streambuf in;
    asio::read_until(*t.tls, in, "\r\n");
    const std::string got(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    return got.substr(0, 12);
  };

  {
    Tunnel t = open("tls.test");
    // Before any request: the upstream connection is there already.
    EXPECT_TRUE(eventually([&] { return tls_origin.connections() == 1; }));
    EXPECT_EQ(status_of(t, "tls.test"), "HTTP/1.1 200");
    EXPECT_EQ(tls_origin.connections(), 1);
  }
  {
    // Opened, never asked: it ends with the tunnel, and so does the session.
    Tunnel unused = open("tls2.test");
    EXPECT_TRUE(eventually([&] { return tls2_origin.connections() == 1; }));
    unused.tls.reset();
    unused.socket.close();
    EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  }
  {
    // An early connection that fails: the request gets the upstream-failure answer.
    Tunnel t = open("nowhere.test");
    EXPECT_EQ(status_of(t, "nowhere.test"), "HTTP/1.1 502");
  }
}

TEST_F(ProxyServerTest, StopEndsServingWithConnectionsOpen) {
  start();
  tcp::socket s = connect();
  asio::write(s, asio::buffer(std::string("GET http://site.test/text HTTP/1.1\r\nHost: site.test\r\n\r\n")));
  asio::streambuf in;
  asio::read_until(s, in, "body");
  (void)eventually([&] { return server->open_connections() > 0; });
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
}  // namespace corvane::mitm::proxy_test
