#pragma once
// The parts of one exchange with upstream, private to src/mitm: the response as it passes
// from step to step (exchange.cpp), the body relays (body_relay.cpp) and the response hook's
// answer from a buffered body (hook_answer.cpp).
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mitm/body_budget.hpp"
#include "mitm/exchange.hpp"

namespace corvane::mitm {

using ResponseParser = http::response_parser<http::buffer_body>;

// What a step returns when the exchange ends with it: whether the browser's connection may
// serve another request; nothing when the next step follows.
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

inline unsigned browser_version(const Exchange& x) { return x.req_parser.get().version(); }

// While a response is on its way the proxy mostly waits for the origin, and a stalled origin
// would hold a browser that has given up, its connection and the upstream one, until the
// upstream time-out: while this lives, the browser's socket is looked at every 250 ms and the
// session closed (both sides) once the browser has gone. For a body buffered for the hook and
// for one relayed as it comes.
class ClientWatch {
 public:
  explicit ClientWatch(Session& s);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Streams the body of the message being parsed by `p` from `in` to `out`, through `sr` (made
// on p's message). `prefix` holds body bytes read earlier, sent first; it is freed, and
// `lease` (what it was counted under) given back, once it has been written.
template <bool IsRequest>
asio::awaitable<error_code> relay_body(Session& s, AnyStream& in, beast::flat_buffer& in_buf,
                                       http::parser<IsRequest, http::buffer_body>& p, AnyStream& out,
                                       http::serializer<IsRequest, http::buffer_body>& sr, std::string prefix,
                                       bool* read_failed, BudgetLease* lease = nullptr);

extern template asio::awaitable<error_code> relay_body(Session&, AnyStream&, beast::flat_buffer&,
                                                       http::parser<true, http::buffer_body>&, AnyStream&,
                                                       http::serializer<true, http::buffer_body>&, std::string, bool*,
                                                       BudgetLease*);
extern template asio::awaitable<error_code> relay_body(Session&, AnyStream&, beast::flat_buffer&,
                                                       http::parser<false, http::buffer_body>&, AnyStream&,
                                                       http::serializer<false, http::buffer_body>&, std::string, bool*,
                                                       BudgetLease*);

// The rest of a body of known length, `left` bytes, relayed as it comes: through the parser
// every byte would be copied once more and the stream cut into its buffer's pieces. Bytes read
// ahead with the head (in `in_buf`) go first.
asio::awaitable<error_code> relay_length(Session& s, AnyStream& in, beast::flat_buffer& in_buf, AnyStream& out,
                                         std::uint64_t left);

// The body read for the response hook (up to `want` bytes) and the hook's answer sent. Ends
// nothing when the body turns out longer than that, or the budget has no room for it: then it
// goes on as it comes, what was read of it in r.prefix.
asio::awaitable<Ended> answer_from_hook(Exchange& x, Response& r, std::size_t want);

}  // namespace corvane::mitm
