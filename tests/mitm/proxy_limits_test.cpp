// The proxy facility with a handler of the test's own: its loops, its limits (heads, codings,
// the body budget, time-outs, the connection cap) and what it trusts and mints.
#include "proxy_fixture.hpp"

namespace corvane::mitm::proxy_test {
namespace {

// Records the thread each request's hook ran on.
class ThreadHandler : public Handler {
 public:
  explicit ThreadHandler(std::shared_ptr<std::pair<std::mutex, std::set<std::thread::id>>> seen) : seen_(seen) {}
  std::unique_ptr<Handler> clone() const override { return std::make_unique<ThreadHandler>(*this); }
  std::optional<Reply> on_request(const RequestHead&) override {
    std::lock_guard lk(seen_->first);
    seen_->second.insert(std::this_thread::get_id());
    return std::nullopt;
  }

 private:
  std::shared_ptr<std::pair<std::mutex, std::set<std::thread::id>>> seen_;
};

// Connections run on the proxy's own loops, spread over all of them, never on the executor
// the listener was given; the loops' threads are gone once serve() has returned.
TEST_F(ProxyServerTest, ConnectionsRunOnTheLoopsWhoseThreadsEndWithServing) {
  auto seen = std::make_shared<std::pair<std::mutex, std::set<std::thread::id>>>();
  start([&](ProxyOptions& o) {
    o.threads = 3;
    o.handler = std::make_shared<ThreadHandler>(seen);
  });
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < 6; ++i) {
    sockets.push_back(connect());
    const std::string head = exchange(sockets.back(), "GET http://site.test/text HTTP/1.1\r\nHost: site.test\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  }
  EXPECT_EQ(loop_threads(), 3u);
  {
    std::lock_guard lk(seen->first);
    EXPECT_EQ(seen->second.size(), 3u);
    EXPECT_FALSE(seen->second.contains(thread.get_id()));
  }
  server->stop();
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(loop_threads(), 0u);
}

// Fields that belong to one hop (listed in Connection, or hop-by-hop by name) stop at the
// proxy both ways; an interim response reaches an HTTP/1.1 browser before the final one; a head
// over the limit gets 400 and is never forwarded.
TEST_F(ProxyServerTest, HopByHopFieldsStopHereInterimResponsesPassAndHugeHeadsAreRefused) {
  start([](ProxyOptions& o) { o.header_limit = 8 * 1024; });
  tcp::socket s = connect();
  const std::string head = exchange(s,
                                    "GET http://site.test/hop HTTP/1.1\r\nHost: site.test\r\n"
                                    "Connection: keep-alive, X-Secret\r\nX-Secret: 1\r\nKeep-Alive: 5\r\n"
                                    "Proxy-Authorization: Basic abc\r\nTE: trailers\r\nX-Kept: yes\r\n\r\n");
  const auto sent = origin.last_request();
  for (const char* gone : {"X-Secret", "Keep-Alive", "Proxy-Authorization", "TE"})
    EXPECT_EQ(sent.count(gone), 0u) << gone << " reached the origin";
  EXPECT_EQ(sent["X-Kept"], "yes");
  for (const char* gone : {"X-Private:", "Keep-Alive:", "Proxy-Authenticate:"})
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << " reached the browser:\n" << head;
  EXPECT_NE(head.find("X-Kept: yes"), std::string::npos) << head;

  tcp::socket interim = connect();
  asio::write(interim, asio::buffer(std::string("GET http://site.test/interim HTTP/1.1\r\nHost: site.test\r\n\r\n")));
  asio::streambuf in;
  asio::read_until(interim, in, "chunked world");
  const std::string got(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200")) << got;

  const int before = origin.requests();
  tcp::socket huge = connect();
  const std::string refused = exchange(
      huge, "GET http://site.test/text HTTP/1.1\r\nHost: site.test\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << refused;
  EXPECT_EQ(origin.requests(), before);
}

// Bodies are relayed decoded from chunks only: any other transfer coding is answered here and
// the connection closed, never passed on with its body cut off (the rest would be read as the
// next request).
TEST_F(ProxyServerTest, TransferCodingsOtherThanPlainChunkedAreRefused) {
  start();
  const std::pair<std::string, std::string> codings[] = {
      {"Transfer-Encoding: gzip, chunked", "501"},
      {"Transfer-Encoding: identity", "501"},
      {"Transfer-Encoding: x-unknown", "501"},
      {"Transfer-Encoding: chunked, chunked", "501"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", "400"},  // the parser refuses it already
  };
  for (const auto& [coding, status] : codings) {
    SCOPED_TRACE(coding);
    tcp::socket s = connect();
    asio::write(s, asio::buffer("POST http://site.test/text HTTP/1.1\r\nHost: site.test\r\n" + coding +
                                "\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET http://site.test/text HTTP/1.1\r\n\r\n"));
    const auto got = read_until_close(s, milliseconds(5000));
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 " + status)) << got.data;
    EXPECT_EQ(got.data.find("HTTP/1.1", 1), std::string::npos) << got.data;
  }
  EXPECT_EQ(origin.requests(), 0);

  // From upstream: the browser learns the response failed instead of reading it as plain bytes.
  tcp::socket s = connect();
  asio::write(s, asio::buffer(std::string("GET http://site.test/gzip-coded HTTP/1.1\r\nHost: site.test\r\n\r\n")));
  const auto got = read_until_close(s, milliseconds(5000));
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.data.starts_with("HTTP/1.1 502")) << got.data;
  EXPECT_EQ(got.data.find("not chunked"), std::string::npos) << got.data;
}

// Buffered bodies share one budget: a page that finds it spent goes on untouched (the hook
// never sees it), and every byte taken is given back.
TEST_F(ProxyServerTest, BufferedBodiesStayWithinTheProcessBudget) {
  start();
  const std::size_t base = body_budget().used();
  // The proxy gives its share back once its exchange ends, a moment after the browser has
  // the last byte.
  const auto settled = [&] { return eventually([&] { return body_budget().used() == base; }); };
  const auto fetch = [&] {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(std::string("GET http://site.test/html/900 HTTP/1.1\r\nHost: site.test\r\n\r\n")));
    asio::streambuf in;
    const std::size_t n = asio::read_until(s, in, "\r\n\r\n");
    const std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    const auto at = head.find("Content-Length: ");
    const std::size_t length = std::stoul(head.substr(at + 16));
    if (in.size() < n + length) asio::read(s, in, asio::transfer_exactly(n + length - in.size()));
    return std::string(asio::buffers_begin(in.data()) + n, asio::buffers_begin(in.data()) + n + length);
  };
  EXPECT_EQ(fetch(), std::string(900, 'h') + " url=http://site.test/html/900");
  ASSERT_TRUE(settled());
  {
    // Other pages hold all but 500 bytes.
    BudgetLease others;
    ASSERT_TRUE(others.grow(body_budget().limit() - base - 500));
    EXPECT_EQ(fetch(), std::string(900, 'h'));
  }
  ASSERT_TRUE(settled());
  EXPECT_EQ(fetch(), std::string(900, 'h') + " url=http://site.test/html/900");
  EXPECT_TRUE(settled());
}

// A browser that gives up on a page whose origin stalls: the buffered part is dropped at once,
// not held until the upstream time-out.
TEST_F(ProxyServerTest, ABufferedPageIsDroppedWhenTheBrowserLeaves) {
  start();
  const std::size_t base = body_budget().used();
  {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(std::string("GET http://site.test/stall.html HTTP/1.1\r\nHost: site.test\r\n\r\n")));
    ASSERT_TRUE(eventually([&] { return body_budget().used() > base; })) << "the page was never buffered";
  }
  const auto left = std::chrono::steady_clock::now();
  (void)eventually([&] { return server->open_connections() == 0 && body_budget().used() == base; });
  EXPECT_EQ(server->open_connections(), 0u);
  EXPECT_EQ(body_budget().used(), base);
  EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(2));
}

// A hook that takes long (a compressed page being decoded) holds neither its loop nor the
// other connections on it.
TEST_F(ProxyServerTest, ASlowResponseHookLeavesTheLoopFree) {
  start([](ProxyOptions& o) { o.threads = 1; });
  TagHandler::hold_entered = std::make_shared<Gate>();
  TagHandler::hold_release = std::make_shared<Gate>();
  std::string slow_head;
  std::thread slow([&] {
    tcp::socket s = connect();
    slow_head = exchange(s, "GET http://site.test/slow.html HTTP/1.1\r\nHost: site.test\r\n\r\n");
  });
  const bool entered = TagHandler::hold_entered->wait();
  // Another page on the only loop, answered while the hook still holds the first: a hook run
  // on the loop would leave this read without an answer until its limit.
  tcp::socket s = connect();
  asio::write(s, asio::buffer(std::string("GET http://site.test/text HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n")));
  const auto got = read_until_close(s, milliseconds(5000));
  TagHandler::hold_release->open();
  slow.join();
  TagHandler::hold_entered.reset();
  TagHandler::hold_release.reset();
  ASSERT_TRUE(entered) << "the hook never ran";
  EXPECT_TRUE(got.data.starts_with("HTTP/1.1 200")) << got.data;
  EXPECT_TRUE(slow_head.starts_with("HTTP/1.1 200")) << slow_head;
}

// Names are checked before anything is minted for them: a CONNECT to a name no DNS could hold
// is refused and costs no certificate.
TEST_F(ProxyServerTest, ConnectNamesAreCheckedBeforeALeafIsMinted) {
  start();
  const std::string label63(63, 'a');
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
  struct Case {
    std::string host;
    bool valid;
  };
  const Case cases[] = {
      {longest, true},
      {longest + ".", true},
      {"under_score.test", true},
      {longest + "c", false},
      {std::string(64, 'a') + ".test", false},
      {std::string(32000, 'a'), false},
      {"-dash.test", false},
      {"dash-.test", false},
      {"two..dots.test", false},
      {".lead.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.substr(0, 80));
    const std::size_t minted = ca->minted();
    tcp::socket s = connect();
    const std::string head = exchange(s, "CONNECT " + c.host + ":443 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(head.starts_with(c.valid ? "HTTP/1.1 200" : "HTTP/1.1 400")) << head;
    if (c.valid) continue;
    ssl::context ctx(ssl::context::tls_client);
    ssl::stream<tcp::socket&> tls(s, ctx);
    boost::system::error_code ec;
    tls.handshake(ssl::stream_base::client, ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(ca->minted(), minted);
  }
}

TEST_F(ProxyServerTest, AnHttp10BrowserGetsNoChunksAndNoInterimResponse) {
  start();
  struct Case {
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"/chunked", "hello chunked world"},                                   // streamed through
      {"/chunked.html", "hello chunked world url=http://site.test/chunked.html"},  // buffered by the handler
      {"/interim", "hello chunked world"},                                   // a 100 before the answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    tcp::socket s = connect();
    asio::write(s, asio::buffer("GET http://site.test" + c.path + " HTTP/1.0\r\n\r\n"));
    const auto got = read_until_close(s, milliseconds(5000));
    ASSERT_TRUE(got.closed) << got.data;
    const auto end = got.data.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got.data;
    const std::string head = got.data.substr(0, end + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200")) << head;
    std::string lower;
    for (char ch : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(lower.find("transfer-encoding"), std::string::npos) << head;
    EXPECT_EQ(got.data.substr(end + 4), c.body);
    const auto length = lower.find("content-length: ");
    if (length != std::string::npos) {
      EXPECT_EQ(std::stoul(head.substr(length + 16)), c.body.size()) << head;
    }
  }
}

TEST_F(ProxyServerTest, IdleAndSlowConnectionsAreClosedByTheRightTimeOut) {
  const std::string request = "GET http://site.test/text HTTP/1.1\r\nHost: site.test\r\n\r\n";
  const std::string partial = "GET http://site.test/text HTTP/1.1\r\nHo";
  const std::string tunnel_open = "CONNECT site.test:80 HTTP/1.1\r\nHost: site.test:80\r\n\r\n";
  struct Case {
    const char* name;
    milliseconds header, keep_alive, tunnel;
    std::vector<std::string> answered;  // sent first, each waiting for its whole response
    milliseconds pause;
    std::string last;  // then sent; nothing after it
    bool closed;       // closed without an answer to `last` (else answered)
  };
  const milliseconds quick(300), slow(6000);
  const Case cases[] = {
      {"first request's head too slow", quick, slow, slow, {}, {}, partial, true},
      // Counted from the start of the wait for that head: the longer time-out armed while the
      // previous response was written must not stand in for it.
      {"later request's head too slow", quick, slow, slow, {request}, {}, partial, true},
      {"idle between requests", slow, quick, slow, {request}, {}, "", true},
      // Idle for longer than the header time-out, then a whole request: still answered.
      {"idle within keep-alive, then a request", quick, milliseconds(3000), slow, {request}, milliseconds(800),
       request, false},
      // A tunnel whose browser never sends a byte holds a slot: the header time-out ends it.
      {"silent tunnel", quick, slow, slow, {tunnel_open}, {}, "", true},
      {"idle tunnel once relaying", slow, slow, quick, {tunnel_open}, {}, "x", true},
      {"slow TLS handshake in a tunnel", quick, slow, slow, {tunnel_open}, {}, "\x16\x03\x01", true},
  };
  // The proxy's time-outs run on the clock it is given: idling is moving that clock, in steps
  // that the connection's watchdog each sees before the next.
  const milliseconds step(50);
  const auto idle = [&](corvane::testing::FakeClock& clock, milliseconds span) {
    for (milliseconds t{0}; t < span; t += step) {
      clock.advance(step);
      ASSERT_TRUE(clock.settle());
    }
  };
  // Idles until the watchdog has closed the connection (it ends its wait without a new one),
  // for at most `limit`: how long that took.
  const auto idle_until_closed = [&](corvane::testing::FakeClock& clock, milliseconds limit) {
    milliseconds t{0};
    for (; t < limit && clock.pending() > 0; t += step) {
      clock.advance(step);
      EXPECT_TRUE(clock.settle());
    }
    return t;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<corvane::testing::FakeClock>();
    start([&](ProxyOptions& o) {
      o.header_timeout = c.header;
      o.keep_alive_timeout = c.keep_alive;
      o.tunnel_idle_timeout = c.tunnel;
      o.clock = clock;
    });
    tcp::socket s = connect();
    // Accepted, its deadline set and its watchdog waiting.
    ASSERT_TRUE(clock->wait_pending(1));
    for (const auto& sent : c.answered) {
      asio::write(s, asio::buffer(sent));
      asio::streambuf in;
      asio::read_until(s, in, sent.starts_with("CONNECT") ? "\r\n\r\n" : "body");
    }
    idle(*clock, c.pause);
    if (!c.last.empty()) asio::write(s, asio::buffer(c.last));
    if (c.closed) {
      const milliseconds after = idle_until_closed(*clock, milliseconds(3000));
      // Closed by then: what is left is reading the close.
      const auto got = read_until_close(s, milliseconds(3000));
      EXPECT_TRUE(got.closed);
      EXPECT_GE(after, milliseconds(250));
      EXPECT_LT(after, milliseconds(2500));
      EXPECT_EQ(got.data, "");
    } else {
      // Answered, and the connection goes on serving: the next request is answered as well.
      const std::string first = read_for(s, "body", milliseconds(1500));
      EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
      asio::write(s, asio::buffer(request));
      const std::string next = read_for(s, "body", milliseconds(1500));
      EXPECT_TRUE(next.starts_with("HTTP/1.1 200")) << next;
    }
    TearDown();
    server.reset();
    io.restart();
  }
}

TEST_F(ProxyServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  start([](ProxyOptions& o) { o.max_connections = 2; });
  tcp::socket a = connect();
  tcp::socket b = connect();
  (void)eventually([&] { return server->open_connections() >= 2; });
  ASSERT_EQ(server->open_connections(), 2u);

  tcp::socket refused = connect();
  const auto got = read_until_close(refused, milliseconds(2000));
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.data.empty()) << got.data;

  // The connections within the cap are served; one closing makes room for a new one.
  const std::string request = "GET http://site.test/text HTTP/1.1\r\nHost: site.test\r\n\r\n";
  EXPECT_TRUE(exchange(b, request).starts_with("HTTP/1.1 200"));
  a.close();
  (void)eventually([&] { return server->open_connections() <= 1; });
  tcp::socket c = connect();
  EXPECT_TRUE(exchange(c, request).starts_with("HTTP/1.1 200"));
}

// Our own root may sit in the system's store once installed; a server presenting a leaf it
// signed (anyone holding the key could mint one) must never be trusted upstream.
TEST_F(ProxyServerTest, UpstreamTrustNeverIncludesOurOwnRoot) {
  auto public_key = generate_p256_key();
  auto public_cert =
      self_sign_root({"Public Test Root", "", std::time(nullptr) - 86400, std::time(nullptr) + 86400}, public_key->get());
  auto public_root = CertificateAuthority::create(std::move(*public_cert), std::move(*public_key)).value();
  // The same key re-issued with a new validity: the same issuer to a chain builder.
  auto reissued = self_sign_root({"Test Root", "", std::time(nullptr) - 7200, std::time(nullptr) + 86400 * 10},
                                 root_key.get());
  const auto serving_leaf = [](CertificateAuthority& issuer, const std::string& host) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX_use_certificate(ctx->native_handle(), issuer.leaf_for(host)->get());
    SSL_CTX_use_PrivateKey(ctx->native_handle(), issuer.leaf_key());
    return ctx;
  };
  auto own_ctx = serving_leaf(*ca, "own.test");
  auto public_ctx = serving_leaf(*public_root, "public.test");
  Origin own_origin(route, own_ctx.get());
  Origin public_origin(route, public_ctx.get());
  ports = {{"own.test", own_origin.port()}, {"public.test", public_origin.port()}};

  struct Case {
    const char* name;
    X509* ours_in_store;
  };
  const Case cases[] = {{"our root itself", ca->root()}, {"our key re-issued", reissued->get()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const corvane::testing::TempDir dir{"mitm-roots"};
    std::ofstream(dir / "public.crt") << certificate_pem(public_root->root());
    std::ofstream(dir / "ours.crt") << certificate_pem(c.ours_in_store);
    const UpstreamRoots trust = UpstreamRoots::public_roots(ca->root(), dir.path());
    EXPECT_EQ(trust.roots.size(), 1u);

    start([&](ProxyOptions& o) { o.trust = trust; });
    EXPECT_EQ(https_status("public.test").substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(https_status("own.test").substr(0, 12), "HTTP/1.1 502");
    TearDown();
    server.reset();
    io.restart();
  }
  EXPECT_EQ(own_origin.requests(), 0);
}

// Fifty browsers' first tunnels to one host at once, spread over the loops: every handshake
// gets a leaf for that host, and it was minted once.
TEST_F(ProxyServerTest, ParallelFirstTunnelsToOneHostMintOnce) {
  start();
  ssl::context client_ctx(ssl::context::tls_client);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.native_handle()), ca->root());
  client_ctx.set_verify_mode(ssl::verify_peer);
  client_ctx.set_verify_callback(ssl::host_name_verification("first.test"));
  const std::size_t minted_before = ca->minted();
  std::atomic<int> verified{0};
  std::vector<std::thread> browsers;
  for (int i = 0; i < 50; ++i) {
    browsers.emplace_back([&] {
      asio::io_context ctx;
      tcp::socket s(ctx);
      boost::system::error_code ec;
      s.connect(server->local_endpoint(), ec);
      if (ec) return;
      asio::write(s, asio::buffer(std::string("CONNECT first.test:443 HTTP/1.1\r\nHost: first.test:443\r\n\r\n")), ec);
      asio::streambuf in;
      asio::read_until(s, in, "\r\n\r\n", ec);
      if (ec) return;
      ssl::stream<tcp::socket&> tls(s, client_ctx);
      SSL_set_tlsext_host_name(tls.native_handle(), "first.test");
      tls.handshake(ssl::stream_base::client, ec);
      if (!ec) ++verified;
    });
  }
  for (auto& b : browsers) b.join();
  EXPECT_EQ(verified.load(), 50);
  EXPECT_EQ(ca->minted() - minted_before, 1u);
}

}  // namespace
}  // namespace corvane::mitm::proxy_test
