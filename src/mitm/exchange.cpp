// One exchange with upstream in steps: the request sent, the response head read (interim
// responses relayed), a switch of protocols, the body buffered for the response hook
// (hook_answer.cpp), and the response relayed to the browser (body_relay.cpp).
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>

#include "log/log.hpp"
#include "mitm/exchange_steps.hpp"
#include "mitm/messages.hpp"

namespace corvane::mitm {

namespace {

// A dead pooled connection is replaced only while nothing of the request is lost with it.
bool may_retry(const Exchange& x) {
  return x.reused && x.req_parser.is_done();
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
  // Made only once the rest of the body has to be waited for: most bodies came with the head.
  std::optional<ClientWatch> watch;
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
    if (!ec && *left > ahead) {
      watch.emplace(x.s);
      ec = co_await relay_length(x.s, x.up_stream, x.up.buffer, x.client, *left - ahead);
    }
  } else {
    if (!r.parser->is_done()) watch.emplace(x.s);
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
