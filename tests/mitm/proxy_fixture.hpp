#pragma once
// The proxy with a handler of the tests' own, an origin that answers by path, and a client side:
// what the proxy test files share.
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
#include "mitm/loop_threads.hpp"
#include "mitm/test_origin.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/gate.hpp"
#include "support/temp_dir.hpp"

namespace corvane::mitm::proxy_test {

using testing::loop_threads;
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
  Reply on_response(ResponseHead head, std::string body, BudgetLease&) override {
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

inline std::string chunked_response(const std::string& content_type, const std::string& prefix = "") {
  return prefix + "HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
         "\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\nd\r\nchunked world\r\n0\r\n\r\n";
}

// Closes after every response without saying so: a pooled connection goes stale.
inline OriginReply route(const http::request<http::string_body>& req) {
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

}  // namespace corvane::mitm::proxy_test
