/*
 * Serves canned HTTP answers for the transparency test from a raw origin that listens on loopback,
 * plain or over TLS. Each connection gets its own thread, which parses requests whose target has
 * the form /c/<case index>/<id>. `origin_response` builds the answer for that case as a `Wire`,
 * and `write_pieces` sends it cut at its seams. The body bytes depend only on the seed and the id,
 * while cut points and chunk bounds come from a per-connection generator. The accepted sockets and
 * their threads are kept under one mutex, so the destructor can shut them down and join them.
 */
#pragma once
// The origin side of the transparency test: messages cut into pieces at the seams that most
// often confuse a reader, the origin cases, and a raw origin that answers them.
#include <gtest/gtest.h>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <algorithm>
#include <thread>
#include "mitm/proxy.hpp"
#include "mitm/test_codecs.hpp"
#include "mitm/test_origin.hpp"

namespace corvane::mitm::transparency {

namespace ssl = asio::ssl;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using testing::TestPki;

// ---------------------------------------------------------------------------------------------
// Bytes and cuts

inline std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  // Xors in each byte, then multiplies, with the product wrapping modulo 2^64.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Length and hash side by side, so two uploads that differ only in size still give different
// digests.
inline std::string digest(std::string_view s) { return std::to_string(s.size()) + "-" + std::to_string(fnv(s)); }

inline std::string random_text(std::mt19937_64& rng, std::size_t n) {
  // Includes angle brackets, quotes, slashes and newlines so that text bodies look like markup to
  // whatever inspects them.
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz <>/=\"\n0123456789";
  std::string out(n, ' ');
  for (auto& c : out) c = alphabet[rng() % alphabet.size()];
  return out;
}

inline std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string out(n, '\0');
  // Keeps only the low byte of each draw, so binary bodies contain every byte value, NULs
  // included.
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// A message with the places where a cut is most likely to confuse a reader: after a chunk
// header, before and after each CRLF, between head and body.
struct Wire {
  std::string bytes;
  // Offsets into `bytes` where a cut may fall; each one is the length of `bytes` right after an
  // `add` that asked for it.
  std::vector<std::size_t> seams;
  void add(std::string_view s, bool seam_after = true) {
    bytes += s;
    if (seam_after) seams.push_back(bytes.size());
  }
};

// Random cuts: about half of the seams and a few random points, each piece written on its own
// with a short pause so that it arrives as a segment of its own.
inline std::vector<std::string_view> cut(const Wire& w, std::mt19937_64& rng) {
  // A set keeps the cut points sorted and without duplicates, so every piece between two points is
  // non-empty.
  std::set<std::size_t> at;
  for (auto s : w.seams)
    if (rng() % 2 && s > 0 && s < w.bytes.size()) at.insert(s);
  // Zero to three extra points in [1, size-1]; skipped for one-byte messages, where the modulo
  // would be by zero.
  const std::size_t extra = w.bytes.size() > 1 ? rng() % 4 : 0;
  for (std::size_t i = 0; i < extra; ++i) at.insert(1 + rng() % (w.bytes.size() - 1));
  // Big bodies: at most a few dozen pauses.
  while (at.size() > 40) at.erase(std::next(at.begin(), static_cast<long>(rng() % at.size())));
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (auto p : at) {
    // The views point into `w.bytes`, so the `Wire` must outlive the returned pieces.
    out.push_back(std::string_view(w.bytes).substr(from, p - from));
    from = p;
  }
  out.push_back(std::string_view(w.bytes).substr(from));
  return out;
}

template <class Stream>
inline void write_pieces(Stream& s, const Wire& w, std::mt19937_64& rng) {
  const auto pieces = cut(w, rng);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Pauses of 300 to 1499 microseconds come between pieces, with none before the first.
    if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(300 + rng() % 1200));
    asio::write(s, asio::buffer(pieces[i].data(), pieces[i].size()));
  }
}

// Chunked framing of `body` in `count` chunks (at least one byte each), optionally with chunk
// extensions and a trailer.
inline void add_chunked(Wire& w, std::string_view body, std::size_t count, std::mt19937_64& rng, bool extensions,
                 bool trailer) {
  std::set<std::size_t> bounds;
  // Clamps the count so that each chunk has at least one byte, then draws distinct interior
  // bounds. For example, 2200 bytes in 2 chunks gives one bound b, so chunks of b and 2200-b
  // bytes. Bodies of zero or one byte never reach the modulo.
  count = std::min(count, body.size());
  while (bounds.size() + 1 < count) bounds.insert(1 + rng() % (body.size() - 1));
  bounds.insert(body.size());
  std::size_t from = 0;
  char size[32];
  for (auto b : bounds) {
    // An empty body gets only the terminating zero-size chunk.
    if (body.empty()) break;
    // Chunk sizes are written in lowercase hex; a 4096-byte chunk is written as "1000".
    std::snprintf(size, sizeof size, "%zx", b - from);
    w.add(std::string(size) + (extensions ? ";name=value;flag" : "") + "\r\n");
    // Chunk data gets no seam of its own, so cuts inside data come only from the random points.
    w.add(body.substr(from, b - from), false);
    w.add("\r\n");
    from = b;
  }
  // Last chunk, then the optional trailer field, then the empty line that ends the message.
  w.add(std::string("0") + (extensions ? ";last" : "") + "\r\n");
  if (trailer) w.add("X-Trailer: done\r\n");
  w.add("\r\n");
}

// ---------------------------------------------------------------------------------------------
// What the origins do

enum class Framing { length, chunked, close, none };

struct OriginCase {
  const char* name;
  int status = 200;
  Framing framing = Framing::length;
  std::string content_type = "text/plain";
  // When set, the body is compressed with this coding and a Content-Encoding header is sent.
  std::string encoding{};  // gzip, deflate, br: the body is encoded so
  std::size_t size = 1000;
  // Used only with chunked framing, and clamped to the body size.
  std::size_t chunks = 1;
  bool extensions = false;
  bool trailer = false;
  bool early_hints = false;  // a 103 before the answer
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> request_headers{};
};

inline const std::vector<OriginCase>& origin_cases() {
  // Cases are addressed by their index in the request target, so reordering them changes which
  // case an index names.
  static const std::vector<OriginCase> cases = {
      {.name = "length"},
      {.name = "length, empty", .size = 0},
      {.name = "chunked, one chunk", .framing = Framing::chunked, .content_type = "application/javascript",
       .size = 2200, .chunks = 1},
      {.name = "chunked, two chunks", .framing = Framing::chunked, .content_type = "application/javascript",
       .size = 2200, .chunks = 2},
      {.name = "chunked, many chunks", .framing = Framing::chunked, .content_type = "text/css", .size = 30000,
       .chunks = 60},
      {.name = "chunked, extensions", .framing = Framing::chunked, .size = 5000, .chunks = 5, .extensions = true},
      {.name = "chunked, trailer", .framing = Framing::chunked, .size = 3000, .chunks = 3, .trailer = true},
      {.name = "chunked, empty", .framing = Framing::chunked, .size = 0},
      {.name = "html, chunked", .framing = Framing::chunked, .content_type = "text/html", .size = 9000, .chunks = 7},
      {.name = "html, length", .content_type = "text/html", .size = 4000},
      {.name = "html, chunked, larger than the hook takes", .framing = Framing::chunked,
       .content_type = "text/html", .size = 200000, .chunks = 30},
      {.name = "gzip, chunked", .framing = Framing::chunked, .content_type = "text/html", .encoding = "gzip",
       .size = 20000, .chunks = 4},
      {.name = "deflate, length", .content_type = "application/json", .encoding = "deflate", .size = 20000},
      {.name = "br, chunked", .framing = Framing::chunked, .content_type = "text/css", .encoding = "br",
       .size = 20000, .chunks = 3},
      {.name = "HEAD, length", .method = "HEAD"},
      {.name = "HEAD, chunked", .framing = Framing::chunked, .content_type = "text/html", .method = "HEAD"},
      {.name = "103 then chunked", .framing = Framing::chunked, .size = 1500, .chunks = 3, .early_hints = true},
      {.name = "204", .status = 204, .framing = Framing::none},
      {.name = "304", .status = 304, .framing = Framing::none,
       .request_headers = {{"If-None-Match", "\"v1\""}}},
      {.name = "206 range", .status = 206, .content_type = "application/octet-stream", .size = 500,
       .request_headers = {{"Range", "bytes=100-599"}}},
      {.name = "large, length", .content_type = "application/octet-stream", .size = 3u << 20},
      // Relayed in many pieces, the last one short.
      {.name = "large, length, a short last piece", .content_type = "application/octet-stream",
       .size = (5u << 20) + 12345},
      {.name = "large, chunked", .framing = Framing::chunked, .content_type = "application/octet-stream",
       .size = 2u << 20, .chunks = 100},
      {.name = "close-delimited", .framing = Framing::close, .size = 70000},
  };
  return cases;
}

// The response to request `id` of case `c`: the same bytes for the same seed, whoever asks.
inline Wire origin_response(const OriginCase& c, std::uint64_t seed, const std::string& id, const std::string& upload,
                     bool http10, bool head, std::mt19937_64& rng) {
  // Seeded only from the seed and the id, so the body is the same on every connection, while `rng`
  // shapes only the chunk bounds.
  std::mt19937_64 content(seed ^ fnv(id));
  // Octet-stream types get arbitrary bytes; every other type gets text.
  std::string body = c.content_type.starts_with("application/octet") ? random_bytes(content, c.size)
                                                                     : random_text(content, c.size);
  if (c.encoding == "gzip") body = testing::gzip(body);
  // MAX_WBITS selects the zlib-wrapped deflate format.
  if (c.encoding == "deflate") body = testing::zlib_compress(body, MAX_WBITS);
  if (c.encoding == "br") body = testing::brotli(body);
  Wire w;
  // The 103 interim answer is sent only to HTTP/1.1 clients.
  if (c.early_hints && !http10) w.add("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
  w.add("HTTP/1.1 " + std::to_string(c.status) + " Whatever\r\n");
  w.add("X-Request-Id: " + id + "\r\n");
  // Echoes a digest of the request body so that the test can check the upload arrived intact
  // through the proxy.
  w.add("X-Upload: " + digest(upload) + "\r\n");
  // Framing `none` (the 204 and 304 cases) sends neither Content-Type nor any length.
  if (c.framing != Framing::none) w.add("Content-Type: " + c.content_type + "\r\n");
  if (!c.encoding.empty()) w.add("Content-Encoding: " + c.encoding + "\r\n");
  if (c.status == 206) w.add("Content-Range: bytes 100-599/5000\r\n");
  if (c.status == 304) w.add("ETag: \"v1\"\r\n");
  // Computed before the HEAD check, so a HEAD answer still advertises the full body length.
  if (c.framing == Framing::length) w.add("Content-Length: " + std::to_string(body.size()) + "\r\n");
  if (c.framing == Framing::chunked) w.add("Transfer-Encoding: chunked\r\n");
  // Close framing, or an HTTP/1.0 client, means `serve` ends the connection after this answer.
  if (c.framing == Framing::close || http10) w.add("Connection: close\r\n");
  w.add("\r\n");
  if (head || c.framing == Framing::none) return w;
  if (c.framing == Framing::chunked) {
    add_chunked(w, body, c.chunks, rng, c.extensions, c.trailer);
  } else {
    // Seams inside the body too: a body of known length is relayed in pieces.
    for (std::size_t at = 0; at < body.size(); at += 4096) w.add(std::string_view(body).substr(at, 4096));
  }
  return w;
}

// A raw origin, plain or TLS: one thread per connection, reading each request whole (with its
// body, answering Expect: 100-continue) and writing the answer in pieces. Records the requests.
class RawOrigin {
 public:
  RawOrigin(std::uint64_t seed, ssl::context* tls) : seed_(seed), tls_(tls) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    accepting_ = std::thread([this] { accept(); });
  }
  // Shutting the acceptor down makes the blocking accept fail, so its thread can be joined. After
  // that `threads_` no longer grows, and shutting every socket down wakes the serving threads
  // blocked in reads.
  ~RawOrigin() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    {
      std::lock_guard lk(m_);
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      // Any accept error, including the one caused by the destructor, ends the loop.
      acceptor_.accept(*s, ec);
      if (ec) return;
      // Disables Nagle so that each written piece leaves as its own segment instead of being
      // coalesced with the next one.
      s->set_option(tcp::no_delay(true));
      std::lock_guard lk(m_);
      // Kept so the destructor can shut the socket down; the shared pointer keeps it alive for
      // both the list and the thread.
      sockets_.push_back(s);
      threads_.emplace_back([this, s] {
        try {
          if (tls_) {
            ssl::stream<tcp::socket&> stream(*s, *tls_);
            stream.handshake(ssl::stream_base::server);
            serve(stream);
          } else {
            serve(*s);
          }
        } catch (const std::exception&) {
          // The peer went away: a proxy closing a pooled connection, a test's end.
        }
        boost::system::error_code ignored;
        // Runs however serving ended, so the peer sees the connection close.
        s->shutdown(tcp::socket::shutdown_both, ignored);
      });
    }
  }

  template <class Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buf;
    // Each connection mixes the seed with a fresh count, so connections cut differently. The
    // counter is atomic because serving threads run concurrently.
    std::mt19937_64 rng(seed_ ^ 0x9e3779b97f4a7c15ull ^ ++connections_);
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(64u << 20);
      boost::system::error_code ec;
      // Reading the header alone first lets the 100 Continue go out before the client sends its
      // body. An error, a clean close included, ends the connection.
      http::read_header(stream, buf, p, ec);
      if (ec) return;
      const auto& req = p.get();
      if (req.version() == 11 && beast::iequals(req[http::field::expect], "100-continue"))
        asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
      // Reuses the same buffer, so bytes of a pipelined next request stay there for the next loop.
      http::read(stream, buf, p, ec);
      if (ec) return;
      const std::string target(req.target());
      // /c/<case>/<id>
      const auto a = target.find('/', 3);
      const std::size_t index = std::stoul(target.substr(3, a - 3));
      const std::string id = target.substr(a + 1);
      const OriginCase& c = origin_cases().at(index);
      const bool http10 = req.version() == 10;
      const Wire w = origin_response(c, seed_, id, req.body(), http10, req.method() == http::verb::head, rng);
      write_pieces(stream, w, rng);
      // For TLS, the stream shutdown sends the close first; a plain socket is shut down by its
      // thread after the return.
      if (c.framing == Framing::close || http10) {
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
          boost::system::error_code ignored;
          stream.shutdown(ignored);
        }
        return;
      }
    }
  }

  std::uint64_t seed_;
  // Not owned; the context must outlive the origin.
  ssl::context* tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread accepting_;
  std::atomic<std::uint64_t> connections_{0};
  std::mutex m_;
  // Together with `threads_`, written by the accept thread under `m_` and read by the destructor.
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::mitm::transparency
