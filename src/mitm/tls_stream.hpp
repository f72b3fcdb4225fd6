#pragma once
// TLS over a non-blocking TCP socket, for both sides of an intercepted connection.
//
// OpenSSL reads and writes through a BIO of our own: received bytes sit in one input buffer
// (filled up to INPUT_CAPACITY per system call), records leave through one output queue (a
// whole caller's buffer, many records, in one send). Each buffer is held only while bytes wait
// in it: a read that finds the socket empty gives the input buffer back before it waits, and
// the output buffer goes back once everything in it has been sent (io_buffer.hpp), so an idle
// stream keeps neither. A read hands over as much plaintext as
// the caller's buffer holds before it goes back to the socket, and a write seals all it is
// given before it sends. What has to wait, waits on the socket's readiness
// (`async_wait`), never on a read or write of the socket's own.
//
// Output that a read produces (alerts, key updates) joins the same queue as the writes', in
// order, and leaves before that read completes. One read and one write may be pending at once
// (a relay both ways); they must run on one strand: the stream keeps no lock. Renegotiation
// is refused, so a write never needs a read.
//
// The socket's io_context must be run by one thread: a would-block answer and the wait that
// follows it are not atomic against the reactor, and another thread's reactor could consume
// the readiness between the two (the proxy's loops are one thread each).
//
// Two forms of each operation:
// - `co_handshake`, `co_read_some`, `co_write_all`: awaitables that complete at once, without
//   a trip through the event loop, when no wait is needed (the proxy's own paths);
// - `async_read_some`, `async_write_some`: Asio's, with any completion token, for Beast and
//   Asio's composed operations. A completion that needs no wait is posted: a handler never runs
//   inside its initiating function.
//
// Errors: the peer's close_notify is `asio::error::eof`; the socket's end without one is
// `asio::ssl::error::stream_truncated`; OpenSSL's failures are codes of Asio's SSL category
// (their message is OpenSSL's reason, "certificate verify failed (SSL routines)").
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "mitm/io_buffer.hpp"

namespace corvane::mitm {

namespace asio = boost::asio;

class TlsStream {
 public:
  enum class Role { client, server };
  using executor_type = asio::ip::tcp::socket::executor_type;
  using error_code = boost::system::error_code;

  // Bytes read from the socket per call, at most.
  static constexpr std::size_t INPUT_CAPACITY = 128 * 1024;
  // Plaintext sealed before its records are sent, at most (a write takes the rest after).
  static constexpr std::size_t SEAL_LIMIT = 256 * 1024;
  // The output queue's buffer: a small one for a few records, one for a whole sealed write
  // (its records' headers and tags included), larger only for what is queued behind that.
  static constexpr std::size_t SMALL_OUTPUT = 16 * 1024;
  static constexpr std::size_t OUTPUT_CAPACITY = SEAL_LIMIT + SEAL_LIMIT / 16;
  // Plaintext that reads hand over at once, without a wait, before the stream lets the other
  // work of its loop run: a relay whose both sides are always ready would otherwise keep the
  // loop's thread to itself for a whole download.
  static constexpr std::size_t FAIR_SHARE = 1024 * 1024;

  // `socket` (connected) outlives the stream; it is made non-blocking. `ctx` gives the
  // certificates, verification and ALPN; per-connection settings (SNI, a leaf, the name to
  // check) go on native_handle() before the handshake.
  TlsStream(asio::ip::tcp::socket& socket, SSL_CTX* ctx, Role role);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() { return ssl_; }
  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& socket() { return socket_; }
  void set_fair_share(std::size_t bytes) { fair_share_ = bytes; }

  // `initial`: bytes of the peer's already read from the socket (a server's ClientHello).
  asio::awaitable<error_code> co_handshake(asio::const_buffer initial = {});
  asio::awaitable<std::pair<error_code, std::size_t>> co_read_some(asio::mutable_buffer buffer);
  // Until a read would find something (or the stream's end): at once when bytes are held
  // already, otherwise once the socket is readable, holding no buffer meanwhile.
  asio::awaitable<error_code> co_wait_readable();
  // Gives back the buffers that hold nothing now (a connection gone idle after a read that
  // took exactly what had come).
  void release_buffers();
  template <class ConstBuffers>
  asio::awaitable<error_code> co_write_all(const ConstBuffers& buffers);
  // Sends close_notify (once everything queued before it has gone) without waiting for the
  // peer's: a body delimited by the close must end in one, or the peer cannot tell it from a
  // cut connection.
  asio::awaitable<error_code> co_shutdown();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token);
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token);

 private:
  // What a step that could not finish waits for (`yield`: nothing, but the loop's other work
  // goes first).
  enum class Want { nothing, read, write, yield };

  template <class ConstBuffers>
  struct WriteOp;
  struct ReadOp;

  // Each step does all it can without waiting; called again after the wait it asks for.
  Want handshake_step(error_code& ec);
  // Plaintext into `buffer` from `n` on (`n` carries over between calls).
  Want read_step(asio::mutable_buffer buffer, std::size_t& n, error_code& ec);
  // Until every output byte queued before `mark` has been sent.
  Want flush_step(std::uint64_t mark, error_code& ec);

  // Seals up to SEAL_LIMIT bytes of `buffers`; the plaintext bytes taken.
  template <class ConstBuffers>
  std::size_t seal_some(const ConstBuffers& buffers, error_code& ec);
  void seal_piece(asio::const_buffer piece, error_code& ec);
  void seal_staged(error_code& ec);
  std::uint64_t queued() const { return queued_; }

  enum class Io { done, would_block, failed };
  Io send_queued();
  Io receive(error_code& ec);
  void compact_input();
  void release_input();
  void make_output_room(std::size_t size);
  error_code failure(int ssl_result);

  asio::ip::tcp::socket& socket_;
  SSL* ssl_ = nullptr;

  // Received, not yet taken by OpenSSL: in_[in_begin_, in_end_).
  IoBuffer in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  bool in_eof_ = false;
  // The output queue: records not yet sent are out_[out_sent_, out_end_). `queued_` and
  // `sent_` count every byte ever queued and sent, so an operation knows when its own have left.
  IoBuffer out_;
  std::size_t out_sent_ = 0;
  std::size_t out_end_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t sent_ = 0;
  // Small pieces of one write, sealed together (one record instead of one each).
  std::vector<char> staged_;
  std::size_t fair_share_ = FAIR_SHARE;
  std::size_t since_yield_ = 0;  // plaintext read without a wait or a yield
  // Sticky: once the stream ends or fails, later reads (writes) end the same way.
  error_code read_error_;
  error_code write_error_;

  static int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written);
  static int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* read);
  static long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);
};

// ---------------------------------------------------------------------------------------------

template <class ConstBuffers>
std::size_t TlsStream::seal_some(const ConstBuffers& buffers, error_code& ec) {
  // Pieces smaller than this are gathered (a chunk's size line, a head before its body).
  constexpr std::size_t SMALL = 4096;
  std::size_t taken = 0;
  const auto end = asio::buffer_sequence_end(buffers);
  for (auto it = asio::buffer_sequence_begin(buffers); it != end && taken < SEAL_LIMIT && !ec; ++it) {
    asio::const_buffer piece(*it);
    if (piece.size() > SEAL_LIMIT - taken) piece = asio::buffer(piece, SEAL_LIMIT - taken);
    if (piece.size() == 0) continue;
    if (piece.size() < SMALL) {
      const auto* p = static_cast<const char*>(piece.data());
      staged_.insert(staged_.end(), p, p + piece.size());
    } else {
      seal_staged(ec);
      if (!ec) seal_piece(piece, ec);
    }
    taken += piece.size();
  }
  if (!ec) seal_staged(ec);
  return ec ? 0 : taken;
}

template <class ConstBuffers>
asio::awaitable<TlsStream::error_code> TlsStream::co_write_all(const ConstBuffers& buffers) {
  boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
  error_code ec;
  while (asio::buffer_size(rest) > 0) {
    rest.consume(seal_some(rest, ec));
    if (ec) co_return ec;
    const std::uint64_t mark = queued();
    for (;;) {
      const Want want = flush_step(mark, ec);
      if (want == Want::nothing) break;
      auto [wait_ec] = co_await socket_.async_wait(
          want == Want::read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
          asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return wait_ec;
    }
    if (ec) co_return ec;
  }
  co_return ec;
}

inline asio::awaitable<TlsStream::error_code> TlsStream::co_shutdown() {
  if (write_error_) co_return write_error_;
  SSL_shutdown(ssl_);
  ERR_clear_error();
  const std::uint64_t mark = queued();
  error_code ec;
  for (;;) {
    const Want want = flush_step(mark, ec);
    if (want == Want::nothing) break;
    auto [wait_ec] = co_await socket_.async_wait(
        want == Want::read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
        asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return wait_ec;
  }
  co_return ec;
}

struct TlsStream::ReadOp {
  ReadOp(TlsStream* s, asio::mutable_buffer b) : stream(s), buffer(b) {}
  TlsStream* stream;
  asio::mutable_buffer buffer;
  std::size_t n = 0;
  error_code ec;
  bool waited = false;
  bool posted = false;

  template <class Self>
  void operator()(Self& self, error_code wait_ec = {}) {
    if (posted) return self.complete(ec, n);
    if (wait_ec) return self.complete(n > 0 ? error_code{} : wait_ec, n);
    const Want want = stream->read_step(buffer, n, ec);
    if (want == Want::nothing) {
      if (waited) return self.complete(ec, n);
      posted = true;
      return asio::post(std::move(self));
    }
    waited = true;
    if (want == Want::yield) return asio::post(std::move(self));
    stream->socket_.async_wait(want == Want::read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                               std::move(self));
  }
};

template <class ConstBuffers>
struct TlsStream::WriteOp {
  WriteOp(TlsStream* s, const ConstBuffers& b) : stream(s), buffers(b) {}
  TlsStream* stream;
  ConstBuffers buffers;
  std::size_t taken = 0;
  std::uint64_t mark = 0;
  error_code ec;
  bool sealed = false;
  bool waited = false;
  bool posted = false;

  template <class Self>
  void operator()(Self& self, error_code wait_ec = {}) {
    if (posted) return self.complete(ec, ec ? 0 : taken);
    if (wait_ec) return self.complete(wait_ec, 0);
    if (!sealed) {
      sealed = true;
      taken = stream->seal_some(buffers, ec);
      mark = stream->queued();
    }
    const Want want = ec ? Want::nothing : stream->flush_step(mark, ec);
    if (want == Want::nothing) {
      if (waited) return self.complete(ec, ec ? 0 : taken);
      posted = true;
      return asio::post(std::move(self));
    }
    waited = true;
    stream->socket_.async_wait(want == Want::read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                               std::move(self));
  }
};

template <class MutableBuffers, class Token>
auto TlsStream::async_read_some(const MutableBuffers& buffers, Token&& token) {
  // Only the first buffer with room is filled, as Asio's own TLS stream does.
  asio::mutable_buffer first;
  const auto end = asio::buffer_sequence_end(buffers);
  for (auto it = asio::buffer_sequence_begin(buffers); it != end; ++it) {
    first = asio::mutable_buffer(*it);
    if (first.size() > 0) break;
  }
  return asio::async_compose<Token, void(error_code, std::size_t)>(ReadOp(this, first), token, socket_);
}

template <class ConstBuffers, class Token>
auto TlsStream::async_write_some(const ConstBuffers& buffers, Token&& token) {
  return asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<ConstBuffers>(this, buffers), token,
                                                                   socket_);
}

}  // namespace corvane::mitm
