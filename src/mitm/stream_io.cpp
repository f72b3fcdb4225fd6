// The read side of either stream (stream_write.cpp has the write side): a read of what is
// there, the wait of an idle connection, and message heads and bodies read through the parser.
#include "mitm/stream_io.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace corvane::mitm {

asio::awaitable<std::pair<error_code, std::size_t>> read_some(AnyStream& stream, asio::mutable_buffer buffer,
                                                              bool streaming) {
  if (TlsStream* tls = stream.tls()) co_return co_await tls->co_read_some(buffer);
  tcp::socket& socket = stream.socket();
  if (streaming) {
    error_code ec;
    const std::size_t n = socket.read_some(buffer, ec);
    if (!would_block(ec)) co_return std::pair{ec, n};
  }
  auto [ec, n] = co_await socket.async_read_some(buffer, tuple_awaitable);
  co_return std::pair{ec, n};
}

asio::awaitable<error_code> wait_readable(AnyStream& stream) {
  if (TlsStream* tls = stream.tls()) co_return co_await tls->co_wait_readable();
  // A peek at one byte rather than a readiness wait: Asio registers every readiness wait with
  // the reactor anew (a system call per wait), while a read waits on the registration the
  // socket has had since it was opened. The byte stays where it is for the read that follows.
  char byte = 0;
  auto [ec, n] = co_await stream.socket().async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek,
                                                         tuple_awaitable);
  // The end is there to be read: the next read gives it.
  if (ec == asio::error::eof) co_return error_code{};
  co_return ec;
}

namespace {

// Parses what `buf` holds, then reads into it, until the parser has the head (`head_only`) or
// has taken something. A head waits with reads of at least 4 KiB, mostly for bytes not there
// yet (its first read is made at once when they are known to be there: `ready`); a body is
// read at once, as much as the buffer has room for without growing (at least
// 512 bytes, at most a chunk): a caller that wants large reads reserves for them.
template <bool IsRequest>
asio::awaitable<error_code> read_parsed(AnyStream& stream, beast::flat_buffer& buf,
                                        http::parser<IsRequest, http::buffer_body>& p, bool head_only, bool ready) {
  for (bool at_once = !head_only || ready;; at_once = !head_only) {
    if (buf.size() > 0) {
      error_code ec;
      const std::size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec != http::error::need_more && (ec || !head_only || p.is_header_done())) co_return ec;
      if (ec != http::error::need_more) continue;
    }
    const std::size_t room = std::clamp<std::size_t>(buf.capacity() - buf.size(), head_only ? 4096 : 512, CHUNK);
    auto [ec, n] = co_await read_some(stream, buf.prepare(room), at_once);
    buf.commit(n);
    if (ec == asio::error::eof) {
      if (!p.got_some() && buf.size() == 0) co_return http::error::end_of_stream;
      // Ends a body delimited by the close; a message cut short is partial_message.
      error_code eof_ec;
      if (p.got_some()) p.put_eof(eof_ec);
      if (head_only && !eof_ec) eof_ec = http::error::partial_message;
      co_return eof_ec;
    }
    if (ec) co_return ec;
  }
}

}  // namespace

template <bool IsRequest>
asio::awaitable<error_code> read_head(AnyStream& stream, beast::flat_buffer& buf,
                                      http::parser<IsRequest, http::buffer_body>& p, bool ready) {
  return read_parsed(stream, buf, p, true, ready);
}

template <bool IsRequest>
asio::awaitable<error_code> read_body_some(AnyStream& stream, beast::flat_buffer& buf,
                                           http::parser<IsRequest, http::buffer_body>& p) {
  return read_parsed(stream, buf, p, false, true);
}

template asio::awaitable<error_code> read_head(AnyStream&, beast::flat_buffer&, http::parser<true, http::buffer_body>&,
                                               bool);
template asio::awaitable<error_code> read_head(AnyStream&, beast::flat_buffer&, http::parser<false, http::buffer_body>&,
                                               bool);
template asio::awaitable<error_code> read_body_some(AnyStream&, beast::flat_buffer&,
                                                    http::parser<true, http::buffer_body>&);
template asio::awaitable<error_code> read_body_some(AnyStream&, beast::flat_buffer&,
                                                    http::parser<false, http::buffer_body>&);
}  // namespace corvane::mitm
