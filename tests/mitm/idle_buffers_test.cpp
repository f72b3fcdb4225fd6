// What an idle intercepted connection keeps: the large buffers its requests used (TLS input and
// output on both sides, the body relay's chunk and read buffers) go back once it waits for
// the next request, and the requests after that still get every body exactly.
//
// The allocations of this binary are counted: the large ones (32 KiB and more, never a small
// object) made on the proxy's loop threads and still live.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mitm/io_buffer.hpp"
#include "mitm/proxy.hpp"
#include "mitm/served_proxy.hpp"
#include "mitm/test_origin.hpp"
#include "mitm/tls_stream.hpp"

namespace {

constexpr std::size_t LARGE = 32 * 1024;
std::atomic<std::size_t> live_large{0};  // bytes, made on a proxy loop and not freed yet

// Each allocation carries a header: its size, and whether it was counted.
struct alignas(16) Header {
  std::size_t size;
  bool counted;
};

bool on_proxy_loop() {
  thread_local int known = -1;
  if (known < 0) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    known = std::strcmp(name, "proxy-loop") == 0 ? 1 : 0;
  }
  return known == 1;
}

void* counted_new(std::size_t size) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + (size ? size : 1)));
  if (!h) throw std::bad_alloc();
  h->size = size;
  h->counted = size >= LARGE && on_proxy_loop();
  if (h->counted) live_large += size;
  return h + 1;
}

void counted_delete(void* p) noexcept {
  if (!p) return;
  auto* h = static_cast<Header*>(p) - 1;
  if (h->counted) live_large -= h->size;
  std::free(h);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_new(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace corvane::mitm {
namespace {

using testing::Origin;
using testing::OriginReply;
using testing::raw_response;
namespace ssl = asio::ssl;
using std::chrono::milliseconds;

std::string pattern(std::size_t n, char first) {
  std::string body(n, ' ');
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>(first + i % 23);
  return body;
}

// Passes every page through the response hook unchanged, so that HTML is buffered first.
class PageHandler : public Handler {
 public:
  std::unique_ptr<Handler> clone() const override { return std::make_unique<PageHandler>(); }
  std::optional<Reply> on_request(const RequestHead&) override { return std::nullopt; }
  std::size_t want_body(const RequestHead&, const ResponseHead& head) override {
    return head[http::field::content_type] == "text/html" ? 1 << 20 : 0;
  }
};

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// What the origin serves, by path, in every framing an origin uses.
struct Resource {
  std::string path;
  std::string body;
};
const std::vector<Resource>& resources() {
  static const std::vector<Resource> all{
      {"/length", pattern(1 << 20, 'a')},         // Content-Length, one write
      {"/chunked", pattern(300 * 1024 + 7, 'b')},  // chunked, 5,000-byte chunks
      {"/pieces", pattern(200 * 1024, 'c')},       // Content-Length, 1,000-byte writes
      {"/page", pattern(100 * 1024, 'd')},         // HTML, read whole by the response hook
  };
  return all;
}

OriginReply route(const http::request<http::string_body>& req) {
  const std::string target(req.target());
  if (target == "/echo") return {raw_response(200, {{"Content-Type", "application/octet-stream"}}, req.body())};
  if (target == "/close") {
    return {raw_response(200, {{"Content-Type", "application/octet-stream"}}, pattern(150 * 1024, 'e'), false),
            true, 4096};
  }
  for (const auto& r : resources()) {
    if (target != r.path) continue;
    if (r.path == "/chunked") {
      return {raw_response(200, {{"Content-Type", "application/javascript"}, {"Transfer-Encoding", "chunked"}},
                           chunked(r.body, 5000), false)};
    }
    if (r.path == "/pieces") return {raw_response(200, {{"Content-Type", "image/png"}}, r.body), false, 1000};
    if (r.path == "/page") return {raw_response(200, {{"Content-Type", "text/html"}}, r.body)};
    return {raw_response(200, {{"Content-Type", "application/octet-stream"}}, r.body)};
  }
  return {raw_response(404, {}, "")};
}

class IdleBuffersTest : public ::testing::Test {
 protected:
  IdleBuffersTest() {
    auto key = generate_p256_key();
    auto cert = self_sign_root({"Idle Root", "", std::time(nullptr) - 86400, std::time(nullptr) + 86400}, key->get());
    ca = CertificateAuthority::create(std::move(*cert), std::move(*key)).value();
    ProxyOptions options;
    options.listen = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    options.ca = ca;
    options.handler = std::make_shared<PageHandler>();
    options.trust.roots.emplace_back(X509_dup(origin_pki.ca->root()), X509Free{});
    options.resolve = [this](std::string, std::uint16_t) -> asio::awaitable<Result<std::vector<tcp::endpoint>>> {
      co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), origin.port()}};
    };
    options.allow_loopback_upstream = true;
    options.threads = 1;
    proxy.emplace(std::move(options));
  }

  // A browser's intercepted tunnel to site.test.
  struct Browser {
    Browser(asio::io_context& io, ssl::context& ctx) : socket(io), tls(socket, ctx) {}
    tcp::socket socket;
    ssl::stream<tcp::socket&> tls;
  };
  std::unique_ptr<Browser> open_tunnel() {
    auto b = std::make_unique<Browser>(client_io, client_tls);
    b->socket.connect(proxy->server->local_endpoint());
    asio::write(b->socket, asio::buffer(std::string("CONNECT site.test:443 HTTP/1.1\r\nHost: site.test:443\r\n\r\n")));
    asio::streambuf in;
    const std::size_t n = asio::read_until(b->socket, in, "\r\n\r\n");
    EXPECT_EQ(std::string(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + 12), "HTTP/1.1 200");
    EXPECT_EQ(in.size(), n);
    SSL_set_tlsext_host_name(b->tls.native_handle(), "site.test");
    b->tls.handshake(ssl::stream_base::client);
    return b;
  }

  // One request; the body of its response, whichever framing the proxy chose.
  static std::string fetch(Browser& b, const std::string& path, const std::string& upload = {}) {
    std::string request = (upload.empty() ? "GET " : "POST ") + path + " HTTP/1.1\r\nHost: site.test\r\n";
    if (!upload.empty()) request += "Transfer-Encoding: chunked\r\n";
    request += "\r\n";
    if (!upload.empty()) request += chunked(upload, 3000);
    asio::write(b.tls, asio::buffer(request));
    asio::streambuf in;
    const std::size_t head_size = asio::read_until(b.tls, in, "\r\n\r\n");
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + head_size);
    in.consume(head_size);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto take = [&](std::size_t n) {
      if (in.size() < n) asio::read(b.tls, in, asio::transfer_exactly(n - in.size()));
      std::string out(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
      in.consume(n);
      return out;
    };
    std::string body;
    if (const auto at = head.find("content-length: "); at != std::string::npos) {
      body = take(std::stoul(head.substr(at + 16)));
    } else if (head.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        const std::size_t line = asio::read_until(b.tls, in, "\r\n");
        const std::size_t size = std::stoul(take(line), nullptr, 16);
        if (size == 0) {
          take(2);
          break;
        }
        body += take(size);
        take(2);
      }
    } else {
      boost::system::error_code ec;
      asio::read(b.tls, in, ec);  // until the close
      body = take(in.size());
    }
    return body;
  }

  // Large buffers the loop holds, once it has settled (a response's last bytes reach the
  // browser a moment before its connection goes idle); at most `deadline` of waiting.
  static std::size_t settled_live(std::size_t bound) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t now = live_large;
    while (now > bound && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
      now = live_large;
    }
    return now;
  }

  testing::TestPki origin_pki{"Idle Origin Root"};
  std::unique_ptr<ssl::context> origin_tls = origin_pki.server_context("site.test");
  Origin origin{route, origin_tls.get()};
  std::shared_ptr<CertificateAuthority> ca;
  std::optional<testing::ServedProxy> proxy;
  asio::io_context client_io;
  ssl::context client_tls{ssl::context::tls_client};
};

TEST_F(IdleBuffersTest, IdleTunnelsHoldNoLargeBuffersAndServeTheNextRequestsWhole) {
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client_tls.native_handle()), ca->root());
  client_tls.set_verify_mode(ssl::verify_peer);
  // What the loop's buffer cache may keep, whatever the number of connections: far less than
  // the TLS input buffers alone of the tunnels below, were they kept (two streams each).
  const std::size_t cache_bound = IoBuffer::MOST_CACHED * TlsStream::OUTPUT_CAPACITY;
  constexpr std::size_t TUNNELS = 12;
  static_assert(TUNNELS * 2 * TlsStream::INPUT_CAPACITY > IoBuffer::MOST_CACHED * TlsStream::OUTPUT_CAPACITY);
  const std::string upload = pattern(300 * 1024 + 11, 'u');

  std::vector<std::unique_ptr<Browser>> browsers;
  for (std::size_t i = 0; i < TUNNELS; ++i) browsers.push_back(open_tunnel());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (auto& b : browsers) {
      for (const auto& r : resources()) {
        SCOPED_TRACE(r.path);
        const std::string body = fetch(*b, r.path);
        EXPECT_EQ(body.size(), r.body.size());
        EXPECT_TRUE(body == r.body) << "body differs";
      }
      EXPECT_TRUE(fetch(*b, "/echo", upload) == upload) << "uploaded body differs";
    }
    const std::size_t held = settled_live(cache_bound);
    EXPECT_LE(held, cache_bound) << TUNNELS << " idle tunnels hold " << held << " bytes in large buffers";
  }

  // A body delimited by the close ends its tunnel; nothing of it stays behind either.
  auto last = open_tunnel();
  const std::string body = fetch(*last, "/close");
  EXPECT_TRUE(body == pattern(150 * 1024, 'e')) << "close-delimited body of " << body.size() << " bytes differs";
  last.reset();
  browsers.clear();
  const std::size_t held = settled_live(cache_bound);
  EXPECT_LE(held, cache_bound) << "after every tunnel closed: " << held << " bytes";
}

}  // namespace
}  // namespace corvane::mitm
