// The write side of either stream (stream_io.cpp has the read side): a whole write, and a
// message written through Beast's serializer.
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <span>

#include "mitm/stream_io.hpp"

namespace corvane::mitm {

// Writes whole buffer sequences and serialized messages to either kind of stream, and renders
// message heads as text. A TLS stream takes the whole write through co_write_all; a plain socket
// first tries one non-blocking write_some and goes through asio::async_write only for what is
// left. write_serialized gathers each serializer step into a fixed array of buffers, writes it
// with write_all, and only then consumes it. head_text copies the fields writer's buffers into one
// string.
asio::awaitable<error_code> write_all(AnyStream& stream, const asio::const_buffer* buffers, std::size_t count) {
  using Buffers = std::span<const asio::const_buffer>;
  const Buffers all(buffers, count);
  if (TlsStream* tls = stream.tls()) co_return co_await tls->co_write_all(all);
  tcp::socket& socket = stream.socket();
  error_code ec;
  const std::size_t total = asio::buffer_size(all);
  const std::size_t n = socket.write_some(all, ec);
  if (!ec && n == total) co_return ec;
  if (ec && !would_block(ec)) co_return ec;
  beast::buffers_suffix<Buffers> rest(all);
  // A would-block answer means nothing was sent, so nothing is skipped; otherwise the written
  // prefix is. For example, with total 10 and n 4, the rest starts at byte 4.
  rest.consume(ec ? 0 : n);
  auto [wec, written] = co_await asio::async_write(socket, rest, tuple_awaitable);
  co_return wec;
}

template <bool IsRequest>
asio::awaitable<error_code> write_serialized(AnyStream& stream, http::serializer<IsRequest, http::buffer_body>& sr) {
  // A serializer's step is a head, a chunk's size line, its data, its CRLF and the last chunk
  // at most: a few buffers.
  constexpr std::size_t MOST = 16;
  std::array<asio::const_buffer, MOST> pieces;
  while (!sr.is_done()) {
    error_code ec;
    std::size_t count = 0;
    std::size_t bytes = 0;
    sr.next(ec, [&](error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) {
        // Pieces past MOST are left out of this step, and bytes counts only those gathered, so
        // consume(bytes) leaves the others for the next turn of the loop.
        if (count == MOST) break;
        if (b.size() == 0) continue;
        pieces[count++] = b;
        bytes += b.size();
      }
    });
    // need_buffer ends here, and the serializer keeps its state for the caller.
    if (ec) co_return ec;
    if (const error_code wec = co_await write_all(stream, pieces.data(), count)) co_return wec;
    // Consumed only after the write, so a failed write leaves the serializer untouched.
    sr.consume(bytes);
  }
  co_return error_code{};
}

template asio::awaitable<error_code> write_serialized(AnyStream&, http::serializer<true, http::buffer_body>&);
template asio::awaitable<error_code> write_serialized(AnyStream&, http::serializer<false, http::buffer_body>&);


namespace {

std::string text_of(const http::fields::writer& writer) {
  const auto buffers = writer.get();
  std::string out;
  out.reserve(beast::buffer_bytes(buffers));
  for (const auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

}  // namespace

std::string head_text(const http::request_header<>& head) {
  const http::fields::writer writer(head, head.version(), head.method());
  return text_of(writer);
}

std::string head_text(const http::response_header<>& head) {
  // result_int keeps the numeric status, even one that has no name.
  const http::fields::writer writer(head, head.version(), head.result_int());
  return text_of(writer);
}

}  // namespace corvane::mitm
