#pragma once
// The intercepting HTTP/HTTPS proxy. It speaks HTTP/1.1 towards browsers and servers, hands
// every request and response to a Handler, and intercepts CONNECT tunnels with leaves minted
// by a CertificateAuthority. What it does with the traffic is the handler's business; this
// file knows nothing of ad blocking.
//
// Threads: the proxy runs its connections on event loops of its own, one thread each, while
// it serves; a connection stays on one loop for its life, so its events never pass between
// threads. Only the listener runs on the executor given to bind().
//
// Contract, per connection (each a coroutine on its own strand):
// - Requests on the listener must be absolute-form ("http://host/path") or CONNECT; an
//   origin-form request gets 400 (never forwarded by its Host header). Ambiguous framing
//   (Content-Length with Transfer-Encoding, or two Content-Length fields) gets 400 and close.
//   Requests that would reach the proxy itself get 508 and are never forwarded.
// - Hop-by-hop headers are dropped both ways; bodies stream both ways; 1xx responses are
//   relayed; HEAD, 204 and 304 responses carry no body; after 101 the bytes are relayed both
//   ways until either side closes.
// - CONNECT: the request hook runs first; a reply from it ends the connection (a 2xx reply is
//   sent as 403: a refused tunnel must never look open). Then 200, and the tunnel's first byte
//   decides: a TLS handshake is terminated with a minted leaf (ALPN http/1.1 only), an HTTP
//   request line is served as plain HTTP, anything else is relayed to the authority untouched.
//   Requests inside the tunnel reach the hooks as "https://authority/path" (or "http://" for
//   plain requests in a tunnel), the default port left out.
// - Upstream connections are pooled per scheme, host and port; TLS 1.2 or later, SNI, and the
//   name (or IP) checked against the trust store given. A pooled connection that turns out to
//   be closed is replaced without the handler ever seeing it.
// - A browser speaking HTTP/1.0 never gets chunked framing (a chunked upstream body reaches it
//   delimited by the close, a buffered one with its length) nor an interim 1xx response.
// - Bodies relayed in chunks stay in step: a read that yields only framing passes nothing on,
//   and an upstream connection is pooled only after a complete exchange with nothing left
//   unread. A Transfer-Encoding other than plain "chunked" is refused (501 from a browser, 502
//   from upstream), never passed on with its body cut. Expect: 100-continue is answered here.
// - Bodies buffered for the response hook count in the process's budget (body_budget.hpp),
//   in the share of their client (a local account's traffic to one site), together with what
//   the hook makes of them, until its reply is written; one that does not fit, or that says
//   it is longer than the hook takes, streams through untouched. Costly hooks (a compressed or
//   large page) wait in a bounded queue served client by client; a page that finds its
//   client's share of it full goes on untouched too. A browser that leaves while its page is
//   buffered, or while a body streams to it, ends the exchange at once, its upstream connection
//   closed with it.
// - Time-outs: request headers (counted from the start of the wait for that request's head: on
//   a kept-alive connection the idle wait before its first byte is the keep-alive time-out's),
//   idle keep-alive connections and idle tunnels; a tunnel that stays silent after its 200 is
//   under the header time-out too. A cap on open connections, and a smaller one per local
//   account, beyond which a new connection is closed at once.
// - Only the local accounts allowed (and root) are served, told by the client's socket while it
//   is open: a client that has closed before its connection is accepted is refused, since its
//   account can no longer be told. Destinations on this machine or its link are refused: a
//   plain request gets 403, a CONNECT 403 before its 200.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/x509.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "mitm/body_budget.hpp"
#include "mitm/ca.hpp"
#include "mitm/upstream_trust.hpp"
#include "runtime/clock.hpp"

namespace corvane::mitm {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using RequestHead = http::request_header<>;
using ResponseHead = http::response_header<>;
using Reply = http::response<http::string_body>;

// The hooks. The proxy keeps one handler per connection and calls `clone` for every request;
// all hooks of one request run on that copy, in the order request, (response head, response
// body) or upstream error.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::unique_ptr<Handler> clone() const = 0;

  // `request.target()` is the absolute URL (authority form "host:port" for CONNECT).
  // Nothing: forward the request. A reply: send it instead.
  virtual std::optional<Reply> on_request(const RequestHead& request) = 0;
  // Whether a CONNECT tunnel is terminated here (true) or relayed untouched.
  virtual bool intercept(const RequestHead& /*connect*/) { return true; }
  // How many body bytes the response hook needs to see; 0 streams the response through
  // untouched. Not asked for responses without a body (HEAD, 1xx, 204, 304).
  virtual std::size_t want_body(const RequestHead& /*request*/, const ResponseHead& /*head*/) { return 0; }
  // The whole body (at most the size asked for): the response to send. May run on a thread of
  // the proxy's hook queue rather than the connection's loop (compressed or large bodies), while
  // the connection waits for it. `lease` counts the body in the budget of buffered bodies
  // (body_budget.hpp) and is held until the reply has been written: what the hook makes beyond
  // the body (a decoded copy, the reply's own body) it counts there first, and goes without
  // when the lease cannot grow.
  virtual Reply on_response(ResponseHead head, std::string body, BudgetLease& lease);
  // The body was longer than asked for: the response goes on untouched.
  virtual void on_body_too_large() {}
  // The body could not be read; the browser's connection is aborted.
  virtual void on_body_error(std::string_view /*error*/) {}
  // No response could be obtained from upstream.
  virtual Reply on_upstream_error(std::string_view error);
  // Called on the copy kept for a connection, before its first request, with the executor
  // the connection runs on: work a hook hands off can be deferred there and runs on the same
  // thread once the hook's request yields.
  virtual void on_connection(const asio::any_io_executor& /*connection*/) {}
};

struct ProxyOptions {
  tcp::endpoint listen;
  std::shared_ptr<CertificateAuthority> ca;
  std::shared_ptr<const Handler> handler;  // the prototype: copied for each connection
  UpstreamRoots trust;
  Resolver resolve;  // empty: system_resolver()
  std::size_t max_connections = 4096;
  // Local accounts whose connections are served, besides root and the account the proxy runs
  // as (the desktop user's, in the product). The owner of a connecting socket is asked of the
  // kernel; a connection of anyone else, or one whose owner is unknown, is closed at once.
  std::vector<uid_t> allowed_uids;
  // No account holds more of the open connections than this, so none can take them all.
  std::size_t max_connections_per_uid = 3072;
  // Tests only, whose origins live on loopback: connections to this machine's own addresses
  // and to link-local ones are otherwise refused (the proxy's own port always is).
  bool allow_loopback_upstream = false;
  std::size_t header_limit = 64 * 1024;
  // Also how long a new connection, or a tunnel just opened, may stay silent.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds keep_alive_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds tunnel_idle_timeout = std::chrono::seconds(300);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds upstream_idle_timeout = std::chrono::seconds(120);  // waiting for upstream bytes
  // The time the time-outs above are counted in, and their timers; null: the machine's.
  std::shared_ptr<const runtime::Clock> clock;
  std::size_t pool_per_host = 8;
  // Event loops (threads) the connections are spread over; at least one. Idle upstream
  // connections are pooled per loop.
  std::size_t threads = 2;
};

class ProxyServer : public std::enable_shared_from_this<ProxyServer> {
 public:
  // Binds the listener (only to options.listen). Raises the open-files limit to its hard
  // maximum. The error's message is a short description ("Address already in use").
  static Result<std::shared_ptr<ProxyServer>> bind(asio::any_io_executor ex, ProxyOptions options);
  ~ProxyServer();

  tcp::endpoint local_endpoint() const { return local_; }

  // Serves until stop() or until the awaiting task is cancelled; then closes the listener and
  // every connection, and returns only when every connection task has ended and the loops'
  // threads are gone. Called once.
  asio::awaitable<void> serve();
  // Thread-safe, idempotent.
  void stop();

  std::size_t open_connections() const;

  struct Impl;

 private:
  explicit ProxyServer(std::shared_ptr<Impl> impl, tcp::endpoint local);
  std::shared_ptr<Impl> impl_;
  tcp::endpoint local_;
};

}  // namespace corvane::mitm
