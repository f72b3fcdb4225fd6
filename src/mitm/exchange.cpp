// One exchange with upstream in steps: the request sent, the response head read (interim
// responses relayed), a switch of protocols, the body buffered for the response hook, and the
// response relayed to the browser.
#include "mitm/exchange.hpp"

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/error.hpp>

#include <array>
#include <optional>

#include "log/log.hpp"
#include "mitm/body_budget.hpp"
#include "mitm/messages.hpp"
#include "mitm/request_target.hpp"
#include "text/case.hpp"

namespace corvane::mitm {

namespace {

using text::iequals;
using ResponseParser = http::response_parser<http::buffer_body>;

// Streams the body of the message being parsed by `p` from `in` to `out`, through `sr` (made
// on p's message). `prefix` holds body bytes read earlier, sent first; it is freed, and
// `lease` (what it was counted under) given back, once it has been written.
template <bool IsRequest>
asio::awaitable<error_code> relay_body(Session& s, AnyStream& in, beast::flat_buffer& in_buf,
                                       http::parser<IsRequest, http::buffer_body>& p, AnyStream& out,
                                       http::serializer<IsRequest, http::buffer_body>& sr, std::string prefix,
                                       bool* read_failed, BudgetLease* lease = nullptr) {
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

// The rest of a body of known length, `left` bytes, relayed as it comes: through the parser
// every byte would be copied once more and the stream cut into its buffer's pieces. Bytes read
// ahead with the head (in `in_buf`) go first.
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

// Makes room in `body` for `more` bytes, counted in the process's budget for buffered bodies
// (by capacity, as allocated); false, with nothing allocated, when the budget has no room.
bool reserve_counted(std::string& body, std::size_t more, std::size_t most, BudgetLease& lease) {
  const std::size_t need = body.size() + more;
  if (need <= body.capacity()) return true;
  const std::size_t capacity = std::min(std::max(need, 2 * body.capacity()), std::max(need, most));
  if (!lease.grow(capacity - body.capacity())) return false;
  // Exactly that much: reserve() on the string itself would round up to twice what it had.
  std::string grown;
  grown.reserve(capacity);
  grown.append(body);
  body.swap(grown);
  return true;
}

// While a body is buffered the browser sees nothing and the origin may stall: a browser that
// gives up meanwhile ends the exchange, instead of leaving its page held here until the
// upstream time-out. Checked every CLIENT_CHECK, from the socket's state alone (the peer's
// close shows there even behind bytes not read yet, a TLS close_notify say).
constexpr auto CLIENT_CHECK = std::chrono::milliseconds(250);

struct ClientWatch {
  struct State {
    explicit State(asio::strand<asio::any_io_executor> st) : timer(st) {}
    bool done = false;
    asio::steady_timer timer;
  };
  explicit ClientWatch(Session& s) : state(std::make_shared<State>(s.strand)) {
    asio::co_spawn(s.strand, watch(s.shared_from_this(), state), asio::detached);
  }
  ~ClientWatch() {
    state->done = true;
    state->timer.cancel();
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  static asio::awaitable<void> watch(std::shared_ptr<Session> s, std::shared_ptr<State> w) {
    while (!w->done && !s->closed) {
      w->timer.expires_after(CLIENT_CHECK);
      co_await w->timer.async_wait(tuple_awaitable);
      if (w->done || s->closed) break;
      pollfd p{s->client.native_handle(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        CLOG_DEBUG(LOG, "Browser left while its response was buffered");
        s->close_all();
      }
    }
  }
  std::shared_ptr<State> state;
};

asio::awaitable<Reply> run_hook(Handler* handler, ResponseHead head, std::string body) {
  co_return handler->on_response(std::move(head), std::move(body));
}

// The response hook, on the hook pool when its cost is not bounded by the bytes read (a
// compressed body is decoded by it), or the body is large; on the connection's own loop
// otherwise, where a small page costs no thread hop.
asio::awaitable<Reply> respond(Impl& server, Handler& handler, ResponseHead head, std::string body) {
  constexpr std::size_t LARGE = 256 * 1024;
  const auto coding = head[http::field::content_encoding];
  const bool costly = body.size() > LARGE || (!coding.empty() && !iequals(coding, "identity"));
  if (!costly || !server.hook_pool) co_return handler.on_response(std::move(head), std::move(body));
  auto task = run_hook(&handler, std::move(head), std::move(body));
  co_return co_await asio::co_spawn(server.hook_pool->get_executor(), std::move(task), asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------
// The steps. Each returns, when the exchange ends with it, whether the browser's connection
// may serve another request; nothing when the next step follows.

using Ended = std::optional<bool>;

// The response as the steps after its head pass it on.
struct Response {
  std::unique_ptr<ResponseParser> parser = std::make_unique<ResponseParser>();
  bool bodiless = false;
  // The parser keeps the upstream framing it read; what the browser is told may differ. An
  // HTTP/1.0 browser gets a chunked body unchunked, ended by the close.
  bool unchunk = false;
  bool keep = false;  // the browser's connection stays open after it
  bool upstream_keep_alive = false;
  std::string prefix;  // body bytes read for the hook and not passed on yet
  // Held while the body is buffered and until the hook's answer has been sent.
  BudgetLease lease;
};

// A dead pooled connection is replaced only while nothing of the request is lost with it.
bool may_retry(const Exchange& x) {
  return x.reused && x.req_parser.is_done();
}

unsigned browser_version(const Exchange& x) {
  return x.req_parser.get().version();
}

// The handler's answer to an upstream failure, with the browser's connection closed after it.
asio::awaitable<bool> fail_and_close(Exchange& x, std::string_view error) {
  Reply r = x.handler.on_upstream_error(error);
  frame_reply(r, browser_version(x), false);
  co_await send(x.s, x.client, r);
  co_return false;
}

// The request: head and body streamed (a request without a body in one write).
asio::awaitable<Ended> send_request(Exchange& x) {
  auto& req = x.req_parser.get();
  bool read_failed = false;
  error_code ec;
  if (x.req_parser.is_done() && !req.chunked()) {
    const std::string head = head_text(req);
    x.s.arm(x.s.server->options.upstream_idle_timeout);
    ec = co_await write_all(x.up_stream, asio::buffer(head));
  } else {
    http::serializer<true, http::buffer_body> sr(req);
    ec = co_await relay_body(x.s, x.client, x.client_buf, x.req_parser, x.up_stream, sr, std::string(), &read_failed);
  }
  if (!ec) co_return std::nullopt;
  if (read_failed) co_return false;  // the browser went away
  if (may_retry(x)) {
    x.retry = true;
    co_return false;
  }
  const std::string error = ec.message();
  co_return co_await fail_and_close(x, error);
}

// The response head, with any interim responses relayed.
asio::awaitable<Ended> read_response_head(Exchange& x, Response& r) {
  const auto& options = x.s.server->options;
  const unsigned version = browser_version(x);
  for (;;) {
    r.parser->header_limit(static_cast<std::uint32_t>(options.header_limit));
    r.parser->body_limit(boost::none);
    if (x.req_parser.get().method() == http::verb::head) r.parser->skip(true);
    x.s.arm(options.upstream_idle_timeout);
    const error_code ec = co_await read_head(x.up_stream, x.up.buffer, *r.parser);
    if (ec) {
      if (may_retry(x) && !r.parser->got_some() &&
          (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::ssl::error::stream_truncated)) {
        x.retry = true;
        co_return false;
      }
      CLOG_DEBUG(LOG, "Upstream response failed", {"url", x.hook_head.target()}, {"error", ec.message()});
      Reply reply = x.handler.on_upstream_error(ec.message());
      frame_reply(reply, version, x.client_keep_alive);
      const bool sent = co_await send(x.s, x.client, reply);
      co_return sent && x.client_keep_alive && x.req_parser.is_done();
    }
    const unsigned status = r.parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return std::nullopt;
    // HTTP/1.0 has no interim responses: its browsers would take one for the answer.
    if (version < 11) {
      r.parser = std::make_unique<ResponseParser>();
      continue;
    }
    http::response<http::empty_body> interim(r.parser->get().base());
    drop_hop_by_hop(interim.base(), false);
    if (!co_await send(x.s, x.client, interim)) co_return false;
    r.parser = std::make_unique<ResponseParser>();
  }
}

// 101: the browser is told, then the bytes are relayed both ways until either side closes.
asio::awaitable<bool> switch_protocols(Exchange& x, Response& r) {
  if (!is_websocket_upgrade(x.req_parser.get().base())) co_return false;
  auto& res = r.parser->get();
  drop_hop_by_hop(res.base(), true);
  res.set(http::field::connection, "Upgrade");
  http::response<http::empty_body> switching(res.base());
  if (!co_await send(x.s, x.client, switching)) co_return false;
  co_await relay_both_ways(x.s, x.client, x.client_buf, x.up_stream, x.up.buffer);
  co_return false;
}

// The response head as the browser gets it: its own version, keep-alive and framing.
void fit_head_to_browser(const Exchange& x, Response& r) {
  auto& res = r.parser->get();
  const unsigned version = browser_version(x);
  const unsigned status = res.result_int();
  r.upstream_keep_alive = res.keep_alive();
  r.bodiless = x.req_parser.get().method() == http::verb::head || status == 204 || status == 304;
  r.unchunk = !r.bodiless && version < 11 && res.chunked();
  const bool close_delimited = !r.bodiless && (r.unchunk || (!res.chunked() && !res.has_content_length()));
  r.keep = x.client_keep_alive && !close_delimited;
  drop_hop_by_hop(res.base(), false);
  if (r.unchunk) res.chunked(false);
  res.version(version);
  res.keep_alive(r.keep);
}

// The body read for the response hook (up to `want` bytes) and the hook's answer sent. Ends
// nothing when the body turns out longer than that, or the budget has no room for it: then it
// goes on as it comes, what was read of it in r.prefix.
asio::awaitable<Ended> answer_from_hook(Exchange& x, Response& r, std::size_t want) {
  const auto declared = r.parser->content_length();
  if (declared && *declared > want) {
    // Longer than the hook takes, by its own length: it goes on as it comes, unbuffered.
    x.handler.on_body_too_large();
    co_return std::nullopt;
  }
  auto& res = r.parser->get();
  // Read up to one byte more than asked: that byte tells "too large" from "exactly the limit".
  char* chunk = x.s.relay_chunk();
  x.up.buffer.reserve(CHUNK);
  bool over_budget = false;
  ClientWatch watch(x.s);
  while (!r.parser->is_done() && r.prefix.size() <= want) {
    auto& body = res.body();
    body.data = chunk;
    body.size = std::min(CHUNK, want + 1 - r.prefix.size());
    const std::size_t asked = body.size;
    x.s.arm(x.s.server->options.upstream_idle_timeout);
    error_code ec = co_await read_body_some(x.up_stream, x.up.buffer, *r.parser);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      // Headers already promise a body the browser would never get: abort its connection.
      x.handler.on_body_error(ec.message());
      error_code ignored;
      x.client.socket().close(ignored);
      co_return false;
    }
    const std::size_t got = asked - body.size;
    if (!reserve_counted(r.prefix, got, want + 1, r.lease)) {
      // Passed on as it came, these bytes with it: in a string of exactly their size, not
      // one grown by half again past the budget.
      CLOG_DEBUG(LOG, "The budget for buffered bodies is spent: a page goes on unchanged",
                 {"url", x.hook_head.target()});
      over_budget = true;
      std::string whole;
      whole.reserve(r.prefix.size() + got);
      whole.append(r.prefix).append(chunk, got);
      r.prefix.swap(whole);
      break;
    }
    r.prefix.append(chunk, got);
  }
  if (r.parser->is_done() && !over_budget) {
    Reply reply = co_await respond(*x.s.server, x.handler, res.base(), std::move(r.prefix));
    // The whole body is here: its length frames it, whatever the upstream framing was.
    const bool reply_keep = r.keep || (x.client_keep_alive && r.unchunk);
    frame_reply(reply, browser_version(x), reply_keep);
    if (!co_await send(x.s, x.client, reply)) co_return false;
    if (r.upstream_keep_alive) x.up.idle_since = Clock::time_point::max();
    co_return reply_keep && x.req_parser.is_done();
  }
  x.handler.on_body_too_large();
  co_return std::nullopt;
}

// A body of known length (none included): the head, what was read of the body and what came
// with the head in one write, then the rest as it comes, past the parser (which would copy
// every byte once more and cut the stream into its buffer's pieces). Otherwise the body goes
// through the parser and a serializer, in the browser's framing.
asio::awaitable<bool> relay_response(Exchange& x, Response& r) {
  auto& res = r.parser->get();
  std::optional<std::uint64_t> left;
  if (r.bodiless || (r.parser->is_done() && !res.chunked())) {
    // (A chunked head with what was read of the body would need that body in chunks.)
    left = 0;
  } else if (!r.unchunk && !res.chunked()) {
    if (const auto remaining = r.parser->content_length_remaining()) left = *remaining;
  }
  error_code ec;
  if (left) {
    const std::string head = head_text(res);
    const auto ahead = static_cast<std::size_t>(std::min<std::uint64_t>(*left, x.up.buffer.size()));
    const std::array<asio::const_buffer, 3> first{asio::buffer(head), asio::buffer(r.prefix),
                                                  asio::buffer(x.up.buffer.data().data(), ahead)};
    x.s.arm(x.s.server->options.keep_alive_timeout);
    ec = co_await write_all(x.client, first);
    x.up.buffer.consume(ahead);
    // What was buffered has gone: a stalled origin holds no more of it.
    std::string().swap(r.prefix);
    r.lease.release();
    if (!ec && *left > ahead) ec = co_await relay_length(x.s, x.up_stream, x.up.buffer, x.client, *left - ahead);
  } else {
    http::serializer<false, http::buffer_body> sr(res);
    bool read_failed = false;
    ec = co_await relay_body(x.s, x.up_stream, x.up.buffer, *r.parser, x.client, sr, std::move(r.prefix),
                             &read_failed, &r.lease);
  }
  if (ec) {
    error_code ignored;
    x.client.socket().close(ignored);
    co_return false;
  }
  // A body relayed by its length went past the parser, which never saw its end: the length
  // itself says the exchange is complete.
  if (r.upstream_keep_alive && (left || r.parser->is_done())) x.up.idle_since = Clock::time_point::max();
  co_return r.keep && x.req_parser.is_done();
}

}  // namespace

asio::awaitable<bool> exchange_on(Exchange& x) {
  if (const Ended ended = co_await send_request(x)) co_return *ended;
  Response r;
  if (const Ended ended = co_await read_response_head(x, r)) co_return *ended;
  auto& res = r.parser->get();
  if (unsupported_transfer_coding(res.base())) {
    CLOG_DEBUG(LOG, "Upstream response with an unsupported transfer coding", {"url", x.hook_head.target()},
               {"coding", res[http::field::transfer_encoding]});
    co_return co_await fail_and_close(x, "unsupported transfer coding");
  }
  if (res.result_int() == 101) co_return co_await switch_protocols(x, r);
  fit_head_to_browser(x, r);
  const std::size_t want = r.bodiless ? 0 : x.handler.want_body(x.hook_head, res.base());
  if (want > 0) {
    if (const Ended ended = co_await answer_from_hook(x, r, want)) co_return *ended;
  }
  co_return co_await relay_response(x, r);
}

}  // namespace corvane::mitm
