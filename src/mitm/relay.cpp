// The byte relay of a tunnel or an upgraded connection (in a file of its own: the parallel
// wait on its two directions is a large instantiation).
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <vector>

#include "mitm/stream_io.hpp"

namespace corvane::mitm {

bool owes_turn(Session& s, const AnyStream& from, std::size_t n) {
  if (from.tls()) return false;
  s.read_at_once += n;
  if (s.read_at_once < FAIR_SHARE) return false;
  s.read_at_once = 0;
  return true;
}

namespace {

// Bytes one way until the reading side ends; then both sockets are closed so the other
// direction ends too.
asio::awaitable<void> pipe(Session& s, AnyStream& from, AnyStream& to, std::chrono::milliseconds idle) {
  std::vector<char> buf(CHUNK);
  for (;;) {
    s.arm(idle);
    auto [ec, n] = co_await read_some(from, asio::buffer(buf), true);
    if (ec || n == 0) break;
    if (owes_turn(s, from, n)) co_await asio::post(s.strand, asio::use_awaitable);
    s.arm(idle);
    if (co_await write_all(to, asio::buffer(buf.data(), n))) break;
  }
  error_code ec;
  from.socket().close(ec);
  to.socket().close(ec);
}

}  // namespace

asio::awaitable<void> relay_both_ways(Session& s, AnyStream& a, beast::flat_buffer& a_buf, AnyStream& b,
                                      beast::flat_buffer& b_buf) {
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
  co_await (pipe(s, a, b, idle) && pipe(s, b, a, idle));
}

}  // namespace corvane::mitm
