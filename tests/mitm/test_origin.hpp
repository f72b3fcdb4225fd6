/*
 * Runs a test HTTP origin on a loopback port, with its own io_context and thread, plus a test root
 * that signs its TLS certificates. Origin's accept loop spawns one coroutine per connection,
 * wrapped in a TLS handshake when a server context was given. Each coroutine reads requests with
 * Beast and records the latest target and request under the mutex. It then asks the route for the
 * reply bytes and writes them, whole or in pieces. Routes are called on the origin's thread, not
 * the test's.
 */
#pragma once
// A small HTTP/1.1 origin on 127.0.0.1 (plain or TLS) for the proxy's tests. The route function
// returns the raw bytes of the whole response, so a test can send any framing it likes,
// broken ones included. After a 101 response the origin echoes every byte it receives.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "mitm/ca.hpp"

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::mitm::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A test root and the server contexts it signs for the origins.
struct TestPki {
  std::shared_ptr<CertificateAuthority> ca;
  explicit TestPki(const std::string& cn) {
    auto key = generate_p256_key();
    // The root is valid from two days before now to thirty days after, at 86400 seconds a day.
    auto cert = self_sign_root({cn, "Test", std::time(nullptr) - 86400 * 2, std::time(nullptr) + 86400 * 30}, key->get());
    ca = *CertificateAuthority::create(std::move(*cert), std::move(*key));
  }
  // Each call builds a new server context holding a leaf the CA issues for `host`, with the CA's
  // leaf key, so a client that trusts the root can verify the origin under that name.
  std::unique_ptr<asio::ssl::context> server_context(const std::string& host) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    auto leaf = ca->leaf_for(host);
    SSL_CTX_use_certificate(ctx->native_handle(), leaf->get());
    SSL_CTX_use_PrivateKey(ctx->native_handle(), ca->leaf_key());
    return ctx;
  }
};

struct OriginReply {
  std::string raw;
  bool close = false;      // close the connection after writing
  std::size_t piece = 0;  // written in pieces of this many bytes, each a write of its own
};

using Route = std::function<OriginReply(const http::request<http::string_body>&)>;

// The reason phrase is always "X". For example, raw_response(200, {{"A", "b"}}, "hi") gives
// "HTTP/1.1 200 X\r\nA: b\r\nContent-Length: 2\r\n\r\nhi"; with add_length false the caller frames
// the body itself.
inline std::string raw_response(int status, std::vector<std::pair<std::string, std::string>> headers,
                                const std::string& body, bool add_length = true) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (add_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

class Origin {
 public:
  explicit Origin(Route route, asio::ssl::context* tls = nullptr)
      : route_(std::move(route)), tls_(tls), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the context ends the accept loop and every connection coroutine where they wait; the
  // join comes before the members go, since those coroutines use them.
  ~Origin() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  std::string last_target() {
    std::lock_guard lk(m_);
    return last_target_;
  }
  http::request<http::string_body> last_request() {
    std::lock_guard lk(m_);
    return last_request_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      // An accept error ends the loop for good, while connections already spawned carry on.
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      // The shared_ptr handed to the coroutine keeps the socket alive for the connection's
      // lifetime, past this loop iteration.
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      if (tls_) {
        asio::co_spawn(io_, serve_tls(s), asio::detached);
      } else {
        asio::co_spawn(io_, serve(*s, s), asio::detached);
      }
    }
  }
  asio::awaitable<void> serve_tls(std::shared_ptr<tcp::socket> s) {
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket&>>(*s, *tls_);
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(*stream, s);
  }
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::shared_ptr<tcp::socket> keep) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      // Any read error, the client closing included, ends this connection quietly; `buf` lives
      // across requests, so bytes read past one request stay for the next.
      auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++requests_;
      {
        std::lock_guard lk(m_);
        last_target_ = std::string(req.target());
        last_request_ = req;
      }
      OriginReply reply = route_(req);
      // Example: a 1000-byte reply with piece 300 goes out as writes of 300, 300, 300 and 100
      // bytes.
      const std::size_t piece = reply.piece ? reply.piece : reply.raw.size();
      boost::system::error_code wec;
      for (std::size_t at = 0; at < reply.raw.size() && !wec; at += piece) {
        const std::size_t n = std::min(piece, reply.raw.size() - at);
        auto [e, written] =
            co_await asio::async_write(stream, asio::buffer(reply.raw.data() + at, n), asio::as_tuple(asio::use_awaitable));
        wec = e;
      }
      // The socket is closed through `keep`, which works for both plain and TLS streams.
      if (wec || reply.close) {
        boost::system::error_code ignored;
        keep->close(ignored);
        co_return;
      }
      if (reply.raw.starts_with("HTTP/1.1 101")) {
        std::vector<char> data(4096);
        // Bytes Beast read past the 101 request already belong to the upgraded stream, so they are
        // echoed first.
        if (buf.size()) {
          co_await asio::async_write(stream, buf.data(), asio::as_tuple(asio::use_awaitable));
          buf.consume(buf.size());
        }
        for (;;) {
          auto [rec, rn] = co_await stream.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
          if (rec) co_return;
          auto [e2, n2] =
              co_await asio::async_write(stream, asio::buffer(data.data(), rn), asio::as_tuple(asio::use_awaitable));
          if (e2) co_return;
        }
      }
    }
  }

  Route route_;
  asio::ssl::context* tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // These are atomic because the test thread reads them while the origin's thread increments them.
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  // It guards last_target_ and last_request_, which are written on the origin's thread and read on
  // the test's.
  std::mutex m_;
  std::string last_target_;
  http::request<http::string_body> last_request_;
};

}  // namespace corvane::mitm::testing
