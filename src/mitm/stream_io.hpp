#pragma once
// Reads and writes on either side of the proxy (a plain socket or a TLS stream), private to
// src/mitm: a read of what is there, a whole write, a message head, and the byte relay of a
// tunnel or an upgraded connection.
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mitm/server.hpp"

namespace corvane::mitm {

// Plain sockets are also non-blocking for our own calls: a read or write that can be done at
// once is done at once, without a round through the event loop (every round costs a system
// call or a thread's wake-up, more than the copy itself); only what has to wait goes through the
// reactor. A TLS stream does the same in its awaitable forms (a would-block answer followed by
// a readiness wait: safe because each loop is one thread).
template <class Stream>
constexpr bool is_plain = std::is_same_v<Stream, tcp::socket>;
template <class Stream>
constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

inline bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// `streaming`: bytes are likely waiting (a body or tunnel being relayed), so they are read at
// once; otherwise (a head awaited, usually not there yet) the reactor's own attempt is the only
// one, rather than a read of ours that would mostly fail first.
template <class Stream, class Buffers>
asio::awaitable<std::pair<error_code, std::size_t>> read_some(Stream& stream, const Buffers& buffers,
                                                              bool streaming = false) {
  if constexpr (is_plain<Stream>) {
    if (streaming) {
      error_code ec;
      const std::size_t n = stream.read_some(buffers, ec);
      if (!would_block(ec)) co_return std::pair{ec, n};
    }
  }
  if constexpr (is_tls<Stream>) {
    co_return co_await stream.co_read_some(asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)));
  } else {
    auto [ec, n] = co_await stream.async_read_some(buffers, tuple_awaitable);
    co_return std::pair{ec, n};
  }
}

template <class Stream, class Buffers>
asio::awaitable<error_code> write_all(Stream& stream, const Buffers& buffers) {
  if constexpr (is_plain<Stream>) {
    error_code ec;
    const std::size_t total = beast::buffer_bytes(buffers);
    const std::size_t n = stream.write_some(buffers, ec);
    if (!ec && n == total) co_return ec;
    if (ec && !would_block(ec)) co_return ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(ec ? 0 : n);
    auto [wec, written] = co_await asio::async_write(stream, rest, tuple_awaitable);
    co_return wec;
  } else if constexpr (is_tls<Stream>) {
    co_return co_await stream.co_write_all(buffers);
  } else {
    auto [ec, n] = co_await asio::async_write(stream, buffers, tuple_awaitable);
    co_return ec;
  }
}

// Reads a message head into `p`, parsing what `buf` already holds first (a pipelined request,
// or the bytes that came with the previous one). Errors as Beast gives them: end_of_stream
// when the stream ends before the first byte, partial_message within the head.
template <class Stream, bool IsRequest>
asio::awaitable<error_code> read_head(Stream& stream, beast::flat_buffer& buf,
                                      http::parser<IsRequest, http::buffer_body>& p) {
  for (;;) {
    if (buf.size() > 0) {
      error_code ec;
      const std::size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec != http::error::need_more) {
        if (ec || p.is_header_done()) co_return ec;
        continue;
      }
    }
    const std::size_t room = std::clamp<std::size_t>(buf.capacity() - buf.size(), 4096, CHUNK);
    auto [ec, n] = co_await read_some(stream, buf.prepare(room));
    buf.commit(n);
    if (ec == asio::error::eof) {
      if (!p.got_some() && buf.size() == 0) co_return http::error::end_of_stream;
      error_code eof_ec;
      if (p.got_some()) p.put_eof(eof_ec);
      co_return eof_ec ? eof_ec : error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

// The head of `msg` as the serializer writes it.
template <bool IsRequest, class Body>
std::string head_text(http::message<IsRequest, Body>& msg) {
  http::serializer<IsRequest, Body> sr(msg);
  sr.split(true);
  std::string out;
  error_code ec;
  sr.next(ec, [&](error_code&, const auto& buffers) {
    out.reserve(beast::buffer_bytes(buffers));
    for (const auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
  });
  return out;
}

// A relay whose both sides are always ready never waits, so it would hold its loop, and every
// other connection on it, until it ends: after each FAIR_SHARE bytes read at once from a plain
// socket the loop's other work runs first (a TLS stream does the same in its reads).
constexpr std::size_t FAIR_SHARE = 1024 * 1024;

template <class From>
bool owes_turn(Session& s, std::size_t n) {
  if constexpr (!is_plain<From>) {
    return false;
  } else {
    s.read_at_once += n;
    if (s.read_at_once < FAIR_SHARE) return false;
    s.read_at_once = 0;
    return true;
  }
}

// Bytes one way until the reading side ends; then both sockets are closed so the other
// direction ends too.
template <class From, class To>
asio::awaitable<void> pipe(Session& s, From& from, To& to, tcp::socket& from_socket, tcp::socket& to_socket,
                           std::chrono::milliseconds idle) {
  std::vector<char> buf(CHUNK);
  for (;;) {
    s.arm(idle);
    auto [ec, n] = co_await read_some(from, asio::buffer(buf), true);
    if (ec || n == 0) break;
    if (owes_turn<From>(s, n)) co_await asio::post(s.strand, asio::use_awaitable);
    s.arm(idle);
    if (co_await write_all(to, asio::buffer(buf.data(), n))) break;
  }
  error_code ec;
  from_socket.close(ec);
  to_socket.close(ec);
}

template <class A, class B>
asio::awaitable<void> relay_both_ways(Session& s, A& a, beast::flat_buffer& a_buf, tcp::socket& a_socket, B& b,
                                      beast::flat_buffer& b_buf, tcp::socket& b_socket) {
  using namespace asio::experimental::awaitable_operators;
  const auto idle = s.server->options.tunnel_idle_timeout;
  // Bytes already read ahead on either side go first.
  if (a_buf.size()) {
    if (co_await write_all(b, a_buf.data())) co_return;
    a_buf.consume(a_buf.size());
  }
  if (b_buf.size()) {
    if (co_await write_all(a, b_buf.data())) co_return;
    b_buf.consume(b_buf.size());
  }
  co_await (pipe(s, a, b, a_socket, b_socket, idle) && pipe(s, b, a, b_socket, a_socket, idle));
}

}  // namespace corvane::mitm
