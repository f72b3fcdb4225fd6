// The body relays of an exchange: through the parser and a serializer (any framing, either
// direction), or by its length past them; and the watch on the browser while a response is
// waited for.
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

#include "log/log.hpp"
#include "mitm/exchange_steps.hpp"

namespace corvane::mitm {

// Checked from the socket's state alone: the peer's close shows there even behind bytes not
// read yet (a TLS close_notify, say).
constexpr auto CLIENT_CHECK = std::chrono::milliseconds(250);

struct ClientWatch::State {
  explicit State(asio::strand<asio::any_io_executor> st) : timer(st) {}
  bool done = false;
  asio::steady_timer timer;
};

namespace {

asio::awaitable<void> watch_client(std::shared_ptr<Session> s, std::shared_ptr<ClientWatch::State> w) {
  while (!w->done && !s->closed) {
    w->timer.expires_after(CLIENT_CHECK);
    co_await w->timer.async_wait(tuple_awaitable);
    if (w->done || s->closed) break;
    pollfd p{s->client.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      CLOG_DEBUG(LOG, "Browser left before its response was complete");
      s->close_all();
    }
  }
}

}  // namespace

ClientWatch::ClientWatch(Session& s) : state_(std::make_shared<State>(s.strand)) {
  asio::co_spawn(s.strand, watch_client(s.shared_from_this(), state_), asio::detached);
}

ClientWatch::~ClientWatch() {
  state_->done = true;
  state_->timer.cancel();
}

template <bool IsRequest>
asio::awaitable<error_code> relay_body(Session& s, AnyStream& in, beast::flat_buffer& in_buf,
                                       http::parser<IsRequest, http::buffer_body>& p, AnyStream& out,
                                       http::serializer<IsRequest, http::buffer_body>& sr, std::string prefix,
                                       bool* read_failed, BudgetLease* lease) {
  const auto idle = s.server->options.upstream_idle_timeout;
  char* chunk = nullptr;  // only once a body has to be read: most requests have none
  bool prefix_pending = !prefix.empty();
  auto& body = p.get().body();
  do {
    if (prefix_pending) {
      body.data = const_cast<char*>(prefix.data());
      body.size = prefix.size();
      body.more = !p.is_done();
      prefix_pending = false;
    } else if (!p.is_done()) {
      if (!chunk) {
        chunk = s.relay_chunk();
        // A body read takes at most what the buffer holds without growing; a buffer sized for
        // a head would cut the body into 512-byte reads.
        in_buf.reserve(CHUNK);
      }
      body.data = chunk;
      body.size = CHUNK;
      s.arm(idle);
      error_code ec = co_await read_body_some(in, in_buf, p);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (read_failed) *read_failed = true;
        co_return ec;
      }
      body.size = CHUNK - body.size;
      body.more = !p.is_done();
      // Only framing was read (a chunk header, a CRLF, a trailer). The serializer frames every
      // piece it is handed as a chunk of its own, and a chunk of size 0 is the last one: an
      // empty piece would end the body early, and an empty last piece would end it twice. The
      // end is told by handing no piece at all.
      if (body.size == 0 && body.more) continue;
      body.data = body.size == 0 ? nullptr : chunk;
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    s.arm(idle);
    error_code wec = co_await write_serialized(out, sr);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return wec;
    if (!prefix.empty()) {
      std::string().swap(prefix);
      if (lease) lease->release();
    }
  } while (!sr.is_done());
  co_return error_code{};
}

template asio::awaitable<error_code> relay_body(Session&, AnyStream&, beast::flat_buffer&,
                                                http::parser<true, http::buffer_body>&, AnyStream&,
                                                http::serializer<true, http::buffer_body>&, std::string, bool*,
                                                BudgetLease*);
template asio::awaitable<error_code> relay_body(Session&, AnyStream&, beast::flat_buffer&,
                                                http::parser<false, http::buffer_body>&, AnyStream&,
                                                http::serializer<false, http::buffer_body>&, std::string, bool*,
                                                BudgetLease*);

asio::awaitable<error_code> relay_length(Session& s, AnyStream& in, beast::flat_buffer& in_buf, AnyStream& out,
                                         std::uint64_t left) {
  const auto idle = s.server->options.upstream_idle_timeout;
  if (in_buf.size() > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in_buf.size(), left));
    const asio::const_buffer ahead(in_buf.data().data(), n);
    s.arm(idle);
    if (const error_code ec = co_await write_all(out, ahead)) co_return ec;
    in_buf.consume(n);
    left -= n;
  }
  char* chunk = s.relay_chunk();
  while (left > 0) {
    s.arm(idle);
    auto [ec, n] = co_await read_some(
        in, asio::buffer(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, left))), true);
    if (ec) co_return ec;  // the end of the stream included: the body was cut short
    left -= n;
    if (owes_turn(s, in, n)) co_await asio::post(s.strand, asio::use_awaitable);
    s.arm(idle);
    if (const error_code wec = co_await write_all(out, asio::buffer(chunk, n))) co_return wec;
  }
  co_return error_code{};
}

}  // namespace corvane::mitm
