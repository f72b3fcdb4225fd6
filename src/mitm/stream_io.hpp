#pragma once
// Reads and writes on either side of the proxy (a plain socket or a TLS stream), private to
// src/mitm: a read of what is there, a whole write, a message head, a message read or written
// through Beast's parser and serializer, and the byte relay of a tunnel or an upgraded
// connection.
//
// Both kinds of stream go through one type, AnyStream, which picks its path at run time: the
// request and response steps are then compiled once rather than once for every pairing of
// browser and origin streams, and a branch per call costs nothing next to the system call
// behind it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "mitm/server.hpp"

namespace corvane::mitm {

// One side of a connection: a plain socket, or TLS over it (the stream then owns the socket's
// reads and writes).
class AnyStream {
 public:
  explicit AnyStream(tcp::socket& socket) : socket_(&socket) {}
  explicit AnyStream(TlsStream& tls) : socket_(&tls.socket()), tls_(&tls) {}

  tcp::socket& socket() const { return *socket_; }
  TlsStream* tls() const { return tls_; }

 private:
  tcp::socket* socket_;
  TlsStream* tls_ = nullptr;
};

// A non-blocking call's answer that it would have to wait.
inline bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Plain sockets are also non-blocking for our own calls: a read or write that can be done at
// once is done at once, without a round through the event loop (every round costs a system
// call or a thread's wake-up, more than the copy itself); only what has to wait goes through the
// reactor. A TLS stream does the same in its awaitable forms (a would-block answer followed by
// a readiness wait: safe because each loop is one thread).
//
// `streaming`: bytes are likely waiting (a body or tunnel being relayed), so they are read at
// once; otherwise (a head awaited, usually not there yet) the reactor's own attempt is the only
// one, rather than a read of ours that would mostly fail first.
asio::awaitable<std::pair<error_code, std::size_t>> read_some(AnyStream& stream, asio::mutable_buffer buffer,
                                                              bool streaming = false);

// Until `stream` has something to read (or has ended), holding no buffer meanwhile: an idle
// connection waits here.
asio::awaitable<error_code> wait_readable(AnyStream& stream);

// Every byte of `count` buffers from `buffers` on; the buffers outlive the await.
asio::awaitable<error_code> write_all(AnyStream& stream, const asio::const_buffer* buffers, std::size_t count);

inline asio::awaitable<error_code> write_all(AnyStream& stream, const asio::const_buffer& buffer) {
  return write_all(stream, &buffer, 1);
}
template <std::size_t N>
asio::awaitable<error_code> write_all(AnyStream& stream, const std::array<asio::const_buffer, N>& buffers) {
  return write_all(stream, buffers.data(), N);
}

// Reads a message head into `p`, parsing what `buf` already holds first (a pipelined request,
// or the bytes that came with the previous one). `ready`: bytes are known to be waiting (a
// wait_readable has just ended), so the first read is made at once rather than through the
// reactor. Errors as Beast gives them: end_of_stream when the stream ends before the first
// byte, partial_message within the head.
template <bool IsRequest>
asio::awaitable<error_code> read_head(AnyStream& stream, beast::flat_buffer& buf,
                                      http::parser<IsRequest, http::buffer_body>& p, bool ready = false);

// One step of a message's body into the buffer its buffer_body points at, as Beast's
// http::async_read_some does it: what `buf` holds is parsed first, then the stream is read
// until the parser takes something. need_buffer (the body's buffer is full) comes back as
// it is; the end of the stream ends a message delimited by it, and is end_of_stream before
// the first byte or partial_message within a message.
template <bool IsRequest>
asio::awaitable<error_code> read_body_some(AnyStream& stream, beast::flat_buffer& buf,
                                           http::parser<IsRequest, http::buffer_body>& p);

// Writes what `sr` gives until its message is done, or until its buffer_body has no piece to
// give (need_buffer, as Beast's http::async_write returns it).
template <bool IsRequest>
asio::awaitable<error_code> write_serialized(AnyStream& stream, http::serializer<IsRequest, http::buffer_body>& sr);

extern template asio::awaitable<error_code> read_head(AnyStream&, beast::flat_buffer&,
                                                      http::parser<true, http::buffer_body>&, bool);
extern template asio::awaitable<error_code> read_head(AnyStream&, beast::flat_buffer&,
                                                      http::parser<false, http::buffer_body>&, bool);
extern template asio::awaitable<error_code> read_body_some(AnyStream&, beast::flat_buffer&,
                                                           http::parser<true, http::buffer_body>&);
extern template asio::awaitable<error_code> read_body_some(AnyStream&, beast::flat_buffer&,
                                                           http::parser<false, http::buffer_body>&);
extern template asio::awaitable<error_code> write_serialized(AnyStream&, http::serializer<true, http::buffer_body>&);
extern template asio::awaitable<error_code> write_serialized(AnyStream&, http::serializer<false, http::buffer_body>&);

// The head of a message as the serializer writes it (its fields' own writer, without the
// serializer and its body writers).
std::string head_text(const http::request_header<>& head);
std::string head_text(const http::response_header<>& head);

// A relay whose both sides are always ready never waits, so it would hold its loop, and every
// other connection on it, until it ends: after each FAIR_SHARE bytes read at once from a plain
// socket the loop's other work runs first (a TLS stream does the same in its reads).
constexpr std::size_t FAIR_SHARE = 1024 * 1024;

// Whether `n` bytes just read from `from` use up the relay's turn (its loop then runs the other
// work first).
bool owes_turn(Session& s, const AnyStream& from, std::size_t n);

// Bytes both ways until either side ends, after what either side had read ahead (in a_buf,
// b_buf) has gone to the other; then both sockets are closed.
asio::awaitable<void> relay_both_ways(Session& s, AnyStream& a, beast::flat_buffer& a_buf, AnyStream& b,
                                      beast::flat_buffer& b_buf);

}  // namespace corvane::mitm
