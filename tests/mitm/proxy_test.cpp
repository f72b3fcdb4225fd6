// The proxy facility with a handler of the test's own: what the proxy guarantees whatever the
// handler does.
#include "mitm/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "mitm/body_budget.hpp"
#include "mitm/test_origin.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/gate.hpp"
#include "support/temp_dir.hpp"

namespace corvane::mitm {
namespace {

using testing::Origin;
using testing::OriginReply;
using testing::raw_response;
namespace ssl = asio::ssl;
using std::chrono::milliseconds;
using corvane::testing::eventually;
using corvane::testing::Gate;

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
    // A compressed page stands for a hook whose work takes a while: it says it has begun and
    // holds its thread until the test lets it go.
    if (head.count(http::field::content_encoding) && hold_entered) {
      hold_entered->open();
      hold_release->wait(std::chrono::seconds(10));
    }
    Reply r(std::move(head));
    r.body() = body + " url=" + url;
    r.prepare_payload();
    return r;
  }
  std::string url;
  static inline std::shared_ptr<Gate> hold_entered, hold_release;
};

std::string chunked_response(const std::string& content_type, const std::string& prefix = "") {
  return prefix + "HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
         "\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\nd\r\nchunked world\r\n0\r\n\r\n";
}

// Closes after every response without saying so: a pooled connection goes stale.
OriginReply route(const http::request<http::string_body>& req) {
  const std::string target(req.target());
  if (target == "/chunked") return {chunked_response("text/plain"), true};
  if (target == "/chunked.html") return {chunked_response("text/html"), true};
  if (target == "/interim") return {chunked_response("text/plain", "HTTP/1.1 100 Continue\r\n\r\n"), true};
  if (target.starts_with("/len/")) {
    // A body of the given length in a pattern that shows a byte out of place; kept alive.
    std::string body(std::stoul(target.substr(5)), ' ');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    return {raw_response(200, {{"Content-Type", "application/octet-stream"}}, body), false};
  }
  if (target == "/hop")
    return {raw_response(200, {{"Content-Type", "text/plain"}, {"Connection", "X-Private"}, {"X-Private", "1"},
                               {"Keep-Alive", "timeout=5"}, {"Proxy-Authenticate", "Basic"}, {"X-Kept", "yes"}},
                         "body"),
            false};
  if (target.starts_with("/html/"))
    return {raw_response(200, {{"Content-Type", "text/html"}}, std::string(std::stoul(target.substr(6)), 'h')), false};
  if (target == "/slow.html")
    return {raw_response(200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, "slow"), false};
  // Half a page, then nothing: the connection stays open.
  if (target == "/stall.html")
    return {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 's'),
            false};
  if (target == "/gzip-coded")
    return {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: gzip\r\n\r\nnot chunked", true};
  if (target == "/cut") return {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\nonly this", true};
  const bool html = target != "/text";
  return {raw_response(200, {{"Content-Type", html ? "text/html" : "text/plain"}}, "body"), true};
}

class ProxyServerTest : public ::testing::Test {
 protected:
  ProxyServerTest() {
    auto key = generate_p256_key();
    auto cert = self_sign_root({"Test Root", "", std::time(nullptr) - 86400, std::time(nullptr) + 86400}, key->get());
    // A copy of the root's key, for a re-issued root in the trust tests.
    EVP_PKEY_up_ref(key->get());
    root_key = PkeyPtr(key->get());
    ca = CertificateAuthority::create(std::move(*cert), std::move(*key)).value();
  }

  void start(const std::function<void(ProxyOptions&)>& adjust = {}) {
    ProxyOptions options;
    options.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    options.ca = ca;
    options.handler = std::make_shared<TagHandler>();
    options.resolve = [this](std::string host, std::uint16_t)
        -> asio::awaitable<corvane::Result<std::vector<tcp::endpoint>>> {
      const auto it = ports.find(host);
      const std::uint16_t port = it == ports.end() ? origin.port() : it->second;
      co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), port}};
    };
    options.allow_loopback_upstream = true;
    if (adjust) adjust(options);
    server = ProxyServer::bind(io.get_executor(), std::move(options)).value();
    serving = asio::co_spawn(io, server->serve(), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (!server) return;
    server->stop();
    EXPECT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    io.stop();
    thread.join();
  }

  tcp::socket connect() {
    tcp::socket s(client_io);
    s.connect(server->local_endpoint());
    return s;
  }

  std::string exchange(tcp::socket& s, const std::string& request) {
    asio::write(s, asio::buffer(request));
    asio::streambuf in;
    const std::size_t n = asio::read_until(s, in, "\r\n\r\n");
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
    return head;
  }

  struct Closed {
    std::string data;  // everything read before the close
    bool closed = false;
  };
  // Reads until the proxy closes the connection, for at most `limit`.
  Closed read_until_close(tcp::socket& s, std::chrono::milliseconds limit) {
    Closed out;
    client_io.restart();
    asio::async_read(s, asio::dynamic_buffer(out.data), [&](boost::system::error_code ec, std::size_t) {
      out.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    });
    client_io.run_for(limit);
    if (!client_io.stopped()) {
      s.cancel();
      client_io.run();
    }
    return out;
  }

  // Reads until `until` has arrived, for at most `limit`: what was read by then.
  std::string read_for(tcp::socket& s, const std::string& until, std::chrono::milliseconds limit) {
    std::string out;
    client_io.restart();
    asio::async_read_until(s, asio::dynamic_buffer(out), until, [](boost::system::error_code, std::size_t) {});
    client_io.run_for(limit);
    if (!client_io.stopped()) {
      s.cancel();
      client_io.run();
    }
    return out;
  }

  // A GET through a CONNECT tunnel, the browser side trusting only our root: the status line
  // the proxy gives for https://host/.
  std::string https_status(const std::string& host) {
    tcp::socket s = connect();
    const auto head = exchange(s, "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n");
    if (!head.starts_with("HTTP/1.1 200")) return "CONNECT: " + head;
    ssl::context ctx(ssl::context::tls_client);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()), ca->root());
    ctx.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket&> tls(s, ctx);
    SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
    tls.handshake(ssl::stream_base::client);
    asio::write(tls, asio::buffer("GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
    asio::streambuf in;
    asio::read_until(tls, in, "\r\n");
    const std::string got(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    return got.substr(0, got.find("\r\n"));
  }

  std::shared_ptr<CertificateAuthority> ca;
  PkeyPtr root_key;
  Origin origin{route};
  std::map<std::string, std::uint16_t> ports;  // names the resolver sends elsewhere than `origin`
  asio::io_context io;
  std::shared_ptr<ProxyServer> server;
  std::future<void> serving;
  std::thread thread;
  asio::io_context client_io;
};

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
    o.trust = TrustStore{{SharedX509(origin_root->root(), X509Free{})}};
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

std::size_t loop_threads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "proxy-loop") ++n;
  }
  return n;
}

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
    const TrustStore trust = TrustStore::public_roots(ca->root(), dir.path());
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
}  // namespace corvane::mitm
