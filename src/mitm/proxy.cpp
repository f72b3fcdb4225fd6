#include "mitm/proxy.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "log/log.hpp"
#include "mitm/body_budget.hpp"
#include "mitm/destination_policy.hpp"
#include "mitm/peer_credentials.hpp"
#include "mitm/request_target.hpp"
#include "mitm/tls_stream.hpp"
#include "mitm/upstream_tls.hpp"
#include "platform/limits.hpp"
#include "runtime/watch.hpp"
#include "text/case.hpp"

namespace corvane::mitm {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view LOG = "mitm";
constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t HOOK_THREADS = 2;

// ---------------------------------------------------------------------------------------------
// Handler defaults

Reply Handler::on_response(ResponseHead head, std::string body) {
  Reply r(std::move(head));
  r.body() = std::move(body);
  return r;
}

Reply Handler::on_upstream_error(std::string_view) {
  Reply r(http::status::bad_gateway, 11);
  r.prepare_payload();
  return r;
}

// ---------------------------------------------------------------------------------------------
// Trust

TrustStore TrustStore::public_roots(X509* exclude, const std::filesystem::path& dir) {
  TrustStore store;
  const std::vector<unsigned char> exclude_der = [&] {
    std::vector<unsigned char> der;
    if (!exclude) return der;
    const int n = i2d_X509(exclude, nullptr);
    if (n <= 0) return der;
    der.resize(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(exclude, &p);
    return der;
  }();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".crt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), {});
    auto cert = parse_certificate_pem(pem);
    if (!cert) continue;
    if (exclude) {
      const int n = i2d_X509(cert->get(), nullptr);
      std::vector<unsigned char> der(static_cast<std::size_t>(std::max(n, 0)));
      unsigned char* p = der.data();
      if (n > 0) i2d_X509(cert->get(), &p);
      if (der == exclude_der) continue;
      if (EVP_PKEY_eq(X509_get0_pubkey(cert->get()), X509_get0_pubkey(exclude)) == 1) continue;
    }
    store.roots.emplace_back(cert->release(), X509Free{});
  }
  ERR_clear_error();
  return store;
}

TrustStore TrustStore::from_pem_file(const std::string& path) {
  TrustStore store;
  std::ifstream in(path, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) store.roots.emplace_back(x, X509Free{});
  ERR_clear_error();
  return store;
}

Resolver system_resolver() {
  return [](std::string host, std::uint16_t port)
             -> asio::awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    const std::string service = std::to_string(port);
    auto [ec, results] = co_await resolver.async_resolve(host, service, tuple_awaitable);
    if (ec) co_return std::unexpected(ec.message());
    std::vector<tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    co_return out;
  };
}

// ---------------------------------------------------------------------------------------------
// Small helpers

namespace {

using text::iequals;


using Target = Destination;

template <class Fields>
void drop_hop_by_hop(Fields& fields, bool keep_upgrade) {
  // Tokens listed in Connection name more hop-by-hop fields.
  std::vector<std::string> listed;
  for (const auto& f : fields) {
    if (f.name() != http::field::connection) continue;
    std::string_view v = f.value();
    while (!v.empty()) {
      const auto comma = v.find(',');
      std::string_view token = v.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) listed.emplace_back(token);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  for (const auto& name : listed) {
    if (iequals(name, "upgrade") || iequals(name, "transfer-encoding") || iequals(name, "content-length")) continue;
    fields.erase(name);
  }
  fields.erase(http::field::connection);
  fields.erase(http::field::keep_alive);
  fields.erase("Proxy-Connection");
  fields.erase(http::field::proxy_authenticate);
  fields.erase(http::field::proxy_authorization);
  fields.erase(http::field::te);
  fields.erase(http::field::trailer);
  if (!keep_upgrade) fields.erase(http::field::upgrade);
}

std::string pool_key(const Destination& d) {
  return (d.tls ? "s:" : "p:") + d.host + ":" + std::to_string(d.port);
}

bool is_websocket_upgrade(const RequestHead& req) {
  const auto up = req[http::field::upgrade];
  if (up.empty() || !iequals(up, "websocket")) return false;
  const std::string conn(req[http::field::connection]);
  std::string lower;
  for (char c : conn) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("upgrade") != std::string::npos;
}

// Fits a whole reply to the browser's connection. An HTTP/1.0 browser cannot read chunks; the
// body is all here, so its length says where it ends. A 1xx, 204 or 304 is bodiless by its
// status and gets no length of ours (a 204 must carry none, a 304's would describe the page).
void frame_reply(Reply& r, unsigned version, bool keep) {
  r.version(version);
  if (version < 11 && r.chunked()) r.chunked(false);
  const unsigned status = r.result_int();
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless && !r.has_content_length() && !r.chunked()) r.prepare_payload();
  r.keep_alive(keep);
}

Reply simple_reply(http::status status, unsigned version) {
  Reply r(status, version);
  r.keep_alive(false);
  r.prepare_payload();
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server state

struct Upstream {
  explicit Upstream(asio::any_io_executor ex) : socket(ex) {}
  tcp::socket socket;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};
};

struct Session;

struct UpstreamError {
  std::string text;
  bool loop = false;
  bool local = false;  // a destination on this machine or its link: refused
};
using Connected = std::expected<std::unique_ptr<Upstream>, UpstreamError>;

// An event loop of the proxy's own: one thread, its connections and their idle upstream
// connections (a pooled socket is registered with the loop that opened it, so only that loop's
// connections take it).
struct Loop {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::mutex pool_mutex;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Upstream>>> pool;  // before io goes
};

struct ProxyServer::Impl : std::enable_shared_from_this<ProxyServer::Impl> {
  Impl(asio::any_io_executor ex, ProxyOptions opts)
      : accept_strand(asio::make_strand(ex)),
        acceptor(accept_strand),
        options(std::move(opts)),
        server_tls(ssl::context::tls_server),
        client_tls(ssl::context::tls_client) {
    for (std::size_t i = 0; i < std::max<std::size_t>(options.threads, 1); ++i) loops.push_back(std::make_unique<Loop>());
  }
  ~Impl() { end_loops(); }

  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;
  ProxyOptions options;
  ssl::context server_tls;
  ssl::context client_tls;
  tcp::endpoint local;

  std::atomic<bool> stopping{false};

  // Live tasks (the accept loop and every connection); serve() returns at 0.
  std::mutex live_mutex;
  std::size_t live = 0;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::unordered_map<uid_t, std::size_t> per_uid;  // open connections of each local account
  runtime::Watch<std::size_t> live_watch{0};

  // Refused connections are logged at most once a second (a flood must not flood the log);
  // touched on the accept strand only.
  Clock::time_point refusal_logged{};
  std::size_t refusals_unlogged = 0;

  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t next_loop = 0;  // the accept loop's
  // Response hooks whose cost the bytes read do not bound (a compressed page decoded, a large
  // one rewritten) run here, so that one page never holds up the other connections of a loop.
  std::optional<asio::thread_pool> hook_pool;

  void task_started() {
    std::lock_guard lk(live_mutex);
    ++live;
    live_watch.send(live);
  }
  void task_ended() {
    std::lock_guard lk(live_mutex);
    --live;
    live_watch.send(live);
  }

  std::unique_ptr<Upstream> take_pooled(Loop& loop, const std::string& key);
  bool has_pooled(Loop& loop, const std::string& key);
  void give_back(Loop& loop, const std::string& key, std::unique_ptr<Upstream> up);
  void stop();
  void start_loops();
  // Once no connection is left (or when the server goes without having served to the end).
  void end_loops();
};

// One client connection. Its socket, its current upstream and its idle deadline are touched
// only on its strand.
struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<ProxyServer::Impl> s, Loop& l)
      : server(std::move(s)), loop(l), strand(asio::make_strand(l.io.get_executor())), client(strand), timer(strand) {}
  ~Session() {
    if (!counted) return;
    {
      std::lock_guard lk(server->live_mutex);
      server->sessions.erase(this);
      if (const auto it = server->per_uid.find(owner); it != server->per_uid.end() && --it->second == 0)
        server->per_uid.erase(it);
    }
    server->task_ended();
  }

  std::shared_ptr<ProxyServer::Impl> server;
  Loop& loop;
  asio::strand<asio::any_io_executor> strand;
  tcp::socket client;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::now();
  tcp::socket* upstream = nullptr;  // the upstream socket in use, to close on abort
  bool closed = false;
  bool counted = false;  // registered with the server (once accepted)
  uid_t owner = 0;        // the local account whose socket connected
  // The tunnel's addresses, resolved and checked before its 200; its connections use them.
  std::string resolved_key;
  std::vector<tcp::endpoint> resolved;
  std::unique_ptr<Handler> handler;
  // The upstream connection of the last request, kept for the next one to the same place: a
  // browser's connection (a tunnel above all) asks one origin again and again, and the shared
  // pool costs a lock and a probe per request. Back to the pool when the session ends or asks
  // elsewhere.
  std::unique_ptr<Upstream> kept;
  std::string kept_key;
  // Where bodies are relayed through, made for the first body and used for every later one.
  std::unique_ptr<char[]> chunk;
  std::size_t read_at_once = 0;  // bytes relayed since the relay last gave its loop a turn

  char* relay_chunk() {
    if (!chunk) chunk.reset(new char[CHUNK]);
    return chunk.get();
  }

  // Sets the one deadline of whatever the connection waits for now. The watchdog never sleeps
  // longer than the shortest time-out there is, so a deadline set meanwhile is always seen in
  // time without waking it: a request moves between time-outs several times, and a cancel
  // each time cost a wake-up and a timer re-arm.
  void arm(std::chrono::milliseconds d) { deadline = Clock::now() + d; }
  // The upstream connection of an intercepted tunnel, opened while the browser's TLS handshake
  // runs (every request in the tunnel goes to its authority): the connect and the upstream
  // handshake overlap the browser's instead of waiting for its first request.
  struct Early {
    explicit Early(asio::strand<asio::any_io_executor> st) : ready(st) {}
    std::string key;
    bool done = false;
    Connected result;
    tcp::socket* socket = nullptr;  // while connecting: closed with the session
    asio::steady_timer ready;       // cancelled once done
  };
  std::shared_ptr<Early> early;

  void close_all() {
    closed = true;
    error_code ec;
    client.shutdown(tcp::socket::shutdown_both, ec);
    client.close(ec);
    if (upstream) upstream->close(ec);
    if (early) {
      if (early->socket) early->socket->close(ec);
      early->ready.cancel();
    }
    timer.cancel();
  }
};

namespace {

constexpr auto UPSTREAM_IDLE_REUSE = std::chrono::seconds(30);

// Closed by the server meanwhile (or sending unasked bytes): not usable.
bool looks_open(Upstream& up) {
  char probe;
  const ssize_t n = ::recv(up.socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::unique_ptr<Upstream> ProxyServer::Impl::take_pooled(Loop& loop, const std::string& key) {
  std::lock_guard lk(loop.pool_mutex);
  auto it = loop.pool.find(key);
  if (it == loop.pool.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    auto up = std::move(list.back());
    list.pop_back();
    if (Clock::now() - up->idle_since > UPSTREAM_IDLE_REUSE) continue;
    if (!looks_open(*up)) continue;
    return up;
  }
  return nullptr;
}

// Whether take_pooled may find one (an entry too old to be taken does not count).
bool ProxyServer::Impl::has_pooled(Loop& loop, const std::string& key) {
  std::lock_guard lk(loop.pool_mutex);
  const auto it = loop.pool.find(key);
  if (it == loop.pool.end()) return false;
  const auto now = Clock::now();
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const auto& up) { return now - up->idle_since <= UPSTREAM_IDLE_REUSE; });
}

// `up->idle_since` is when its last exchange ended.
void ProxyServer::Impl::give_back(Loop& loop, const std::string& key, std::unique_ptr<Upstream> up) {
  if (stopping || !up->socket.is_open()) return;
  std::lock_guard lk(loop.pool_mutex);
  auto& list = loop.pool[key];
  if (list.size() >= options.pool_per_host) list.erase(list.begin());
  list.push_back(std::move(up));
}

void ProxyServer::Impl::stop() {
  if (stopping.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(accept_strand, [self] {
    error_code ec;
    self->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Session>> live_sessions;
  {
    std::lock_guard lk(live_mutex);
    for (auto& [_, weak] : sessions)
      if (auto s = weak.lock()) live_sessions.push_back(std::move(s));
  }
  for (auto& s : live_sessions) asio::post(s->strand, [s] { s->close_all(); });
  for (auto& loop : loops) {
    std::lock_guard lk(loop->pool_mutex);
    loop->pool.clear();
  }
}

void ProxyServer::Impl::start_loops() {
  hook_pool.emplace(HOOK_THREADS);
  for (auto& loop : loops) {
    loop->work.emplace(loop->io.get_executor());
    loop->thread = std::thread([l = loop.get()] {
      pthread_setname_np(pthread_self(), "proxy-loop");
      for (;;) {
        try {
          l->io.run();
          return;
        } catch (const std::exception& e) {
          CLOG_ERROR(LOG, "A proxy connection task failed", {"error", e.what()});
        }
      }
    });
  }
}

void ProxyServer::Impl::end_loops() {
  for (auto& loop : loops) {
    loop->work.reset();
    loop->io.stop();
  }
  if (hook_pool) {
    hook_pool->join();
    hook_pool.reset();
  }
  for (auto& loop : loops) {
    if (!loop->thread.joinable()) continue;
    // The last owner can be a task on a loop (a server dropped without serving to the end).
    if (loop->thread.get_id() == std::this_thread::get_id()) {
      loop->thread.detach();
    } else {
      loop->thread.join();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Connection handling

namespace {

using Impl = ProxyServer::Impl;

// Every deadline is at least `tick` after it was set, and the watchdog wakes at least every
// `tick`: it is awake again before any deadline set while it slept can pass, and then sleeps
// exactly until it.
asio::awaitable<void> watchdog(std::shared_ptr<Session> s, Clock::duration tick) {
  while (!s->closed) {
    const auto now = Clock::now();
    if (now >= s->deadline) {
      s->close_all();
      break;
    }
    s->timer.expires_at(std::min(s->deadline, now + tick));
    co_await s->timer.async_wait(tuple_awaitable);
  }
}

Clock::duration shortest_timeout(const ProxyOptions& o) {
  return std::max<Clock::duration>(std::min({o.header_timeout, o.keep_alive_timeout, o.tunnel_idle_timeout,
                                             o.connect_timeout, o.upstream_idle_timeout}),
                                   std::chrono::milliseconds(1));
}

// Plain sockets are also non-blocking for our own calls: a read or write that can be done at
// once is done at once, without a round through the event loop (every round costs a system
// call or a thread's wake-up, more than the copy itself); only what has to wait goes through the
// reactor. A TLS stream does the same in its awaitable forms (a would-block answer followed by
// a readiness wait: safe because each loop is one thread).
template <class Stream>
constexpr bool is_plain = std::is_same_v<Stream, tcp::socket>;
template <class Stream>
constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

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

std::string host_port_key(const Target& t) { return t.host + ":" + std::to_string(t.port); }

// The addresses of `t`, every one of them a destination the proxy may connect to.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, UpstreamError>> destination_addresses(Session& s,
                                                                                                const Target& t) {
  Impl& server = *s.server;
  if (!s.resolved.empty() && s.resolved_key == host_port_key(t)) co_return s.resolved;
  auto resolved = co_await server.options.resolve(t.host, t.port);
  if (!resolved) co_return std::unexpected(UpstreamError{"cannot resolve " + t.host + ": " + resolved.error()});
  if (resolved->empty()) co_return std::unexpected(UpstreamError{"no address for " + t.host});
  // One refused address refuses the name: it must not depend on which address is tried first.
  for (const auto& ep : *resolved) {
    switch (refuse_destination(ep, server.local, server.options.allow_loopback_upstream)) {
      case Refusal::none: break;
      case Refusal::own_port: co_return std::unexpected(UpstreamError{"request addressed to the proxy itself", true});
      case Refusal::local:
        co_return std::unexpected(UpstreamError{"destination on this machine or its link", false, true});
    }
  }
  co_return std::move(*resolved);
}

// `slot`: where the socket being connected is shown for the session to close; none: the
// session's own upstream, under the connect time-out (an early connection is bounded by the
// time-outs of whatever the session waits for meanwhile, and by the connect time-out once a
// request waits for it).
asio::awaitable<Connected> connect_upstream(Session& s, const Target& t, tcp::socket** slot = nullptr) {
  Impl& server = *s.server;
  tcp::socket*& watched = slot ? *slot : s.upstream;
  auto resolved = co_await destination_addresses(s, t);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  if (s.closed) co_return std::unexpected(UpstreamError{"connection closed"});
  auto up = std::make_unique<Upstream>(s.strand);
  watched = &up->socket;
  if (!slot) s.arm(server.options.connect_timeout);
  auto [ec, ep] = co_await asio::async_connect(up->socket, *resolved, tuple_awaitable);
  watched = nullptr;
  if (ec || s.closed)
    co_return std::unexpected(UpstreamError{"cannot connect to " + t.host + ":" +
                                            std::to_string(t.port) + ": " + ec.message()});
  up->socket.set_option(tcp::no_delay(true), ec);
  up->socket.non_blocking(true, ec);
  if (!t.tls) co_return up;

  up->tls = std::make_unique<TlsStream>(up->socket, server.client_tls.native_handle(), TlsStream::Role::client);
  SSL* ssl_handle = up->tls->native_handle();
  expect_server_name(ssl_handle, t.host);
  watched = &up->socket;
  if (!slot) s.arm(server.options.connect_timeout);
  const error_code hec = co_await up->tls->co_handshake();
  watched = nullptr;
  if (s.closed) co_return std::unexpected(UpstreamError{"connection closed"});
  if (hec) co_return std::unexpected(UpstreamError{upstream_tls_failure(ssl_handle, hec)});
  co_return up;
}

asio::awaitable<void> connect_early(std::shared_ptr<Session> s, std::shared_ptr<Session::Early> e, Target t) {
  e->result = co_await connect_upstream(*s, t, &e->socket);
  e->done = true;
  e->ready.cancel();
}

// The early connection, once it is done; the session waits for it under the connect time-out.
asio::awaitable<Connected> take_early(Session& s) {
  const std::shared_ptr<Session::Early> e = s.early;
  s.arm(s.server->options.connect_timeout);
  while (!e->done && !s.closed) {
    e->ready.expires_at(Clock::time_point::max());
    co_await e->ready.async_wait(tuple_awaitable);
  }
  s.early.reset();
  if (!e->done) co_return std::unexpected(UpstreamError{"connection closed"});
  co_return std::move(e->result);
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

// Streams the body of the message being parsed by `p` from `in` to `out`, through `sr` (made
// on p's message). `prefix` holds body bytes read earlier, sent first; it is freed, and
// `lease` (what it was counted under) given back, once it has been written.
template <bool IsRequest, class In, class Out>
asio::awaitable<error_code> relay_body(Session& s, In& in, beast::flat_buffer& in_buf,
                                       http::parser<IsRequest, http::buffer_body>& p, Out& out,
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
        // Beast reads at most what the buffer holds without growing; a buffer sized for a
        // head would cut the body into 512-byte reads.
        in_buf.reserve(CHUNK);
      }
      body.data = chunk;
      body.size = CHUNK;
      s.arm(idle);
      auto [ec, n] = co_await http::async_read_some(in, in_buf, p, tuple_awaitable);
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
    auto [wec, wn] = co_await http::async_write(out, sr, tuple_awaitable);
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
template <class In, class Out>
asio::awaitable<error_code> relay_length(Session& s, In& in, beast::flat_buffer& in_buf, Out& out, std::uint64_t left) {
  const auto idle = s.server->options.upstream_idle_timeout;
  if (in_buf.size() > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in_buf.size(), left));
    const auto ahead = beast::buffers_prefix(n, in_buf.data());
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
    if (owes_turn<In>(s, n)) co_await asio::post(s.strand, asio::use_awaitable);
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

template <class Stream, class Body>
asio::awaitable<bool> send(Session& s, Stream& stream, http::response<Body>& msg) {
  s.arm(s.server->options.keep_alive_timeout);
  if constexpr (std::is_same_v<Body, http::string_body> || std::is_same_v<Body, http::empty_body>) {
    if (!msg.chunked()) {
      // Head and body in one write.
      const std::string head = head_text(msg);
      std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::const_buffer()};
      if constexpr (std::is_same_v<Body, http::string_body>) both[1] = asio::buffer(msg.body());
      co_return !co_await write_all(stream, both);
    }
  }
  auto [ec, n] = co_await http::async_write(stream, msg, tuple_awaitable);
  co_return !ec;
}

template <class Client, class UpStream>
asio::awaitable<bool> exchange_on(Session& s, Client& client, beast::flat_buffer& client_buf,
                                  http::request_parser<http::buffer_body>& req_parser, Handler& handler,
                                  const RequestHead& hook_head, Upstream& up, UpStream& up_stream,
                                  bool reused, bool client_keep_alive, bool* retry, tcp::socket& client_socket);

// Forwards one request; returns whether the client connection may serve another one.
template <class Client>
asio::awaitable<bool> forward(Session& s, Client& client, beast::flat_buffer& client_buf,
                              http::request_parser<http::buffer_body>& req_parser, const Target& target,
                              tcp::socket& client_socket) {
  Impl& server = *s.server;
  auto& req = req_parser.get();
  const unsigned version = req.version();
  const bool client_keep_alive = req.keep_alive();

  std::unique_ptr<Handler> handler = s.handler->clone();
  RequestHead hook_head = req.base();
  hook_head.target(target.url());
  if (auto reply = handler->on_request(hook_head)) {
    // A request body not read yet would be taken for the next request: close after the reply.
    const bool keep = client_keep_alive && req_parser.is_done();
    frame_reply(*reply, version, keep);
    const bool sent = co_await send(s, client, *reply);
    co_return sent && keep;
  }

  if (version >= 11 && !req_parser.is_done() && iequals(req[http::field::expect], "100-continue")) {
    // The body is read from the browser before the request goes upstream, so the origin's own
    // 100 would come only after the body the browser is holding back for it: the answer is
    // given here and the expectation goes no further.
    req.erase(http::field::expect);
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    s.arm(server.options.keep_alive_timeout);
    if (co_await write_all(client, asio::buffer(go_on))) co_return false;
  }

  const bool upgrade = is_websocket_upgrade(req.base());
  drop_hop_by_hop(req.base(), upgrade);
  if (upgrade) req.set(http::field::connection, "Upgrade");
  req.target(target.path);
  req.set(http::field::host, target.authority());
  if (!upgrade && version == 11) req.keep_alive(true);

  const bool request_has_body = !req_parser.is_done();
  const std::string key = pool_key(target);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Upstream> up;
    if (s.kept) {
      if (attempt == 0 && s.kept_key == key && Clock::now() - s.kept->idle_since <= UPSTREAM_IDLE_REUSE &&
          (!request_has_body || looks_open(*s.kept))) {
        // A dead one is found out before any of the response arrives, and replaced: the
        // probe is only worth its system call when a request body could not be sent again.
        up = std::move(s.kept);
      } else {
        server.give_back(s.loop, s.kept_key, std::move(s.kept));
      }
    }
    if (!up) up = server.take_pooled(s.loop, key);
    const bool reused = up != nullptr;
    if (!up) {
      Connected connected;
      if (attempt == 0 && s.early && s.early->key == key) {
        connected = co_await take_early(s);
      } else {
        connected = co_await connect_upstream(s, target);
      }
      if (!connected) {
        if (connected.error().loop || connected.error().local) {
          const bool loop = connected.error().loop;
          CLOG_WARN(LOG, loop ? "Refused a request addressed to the proxy itself" : "Refused a request to a local address",
                    {"url", url_without_query(target.url())});
          Reply r = simple_reply(loop ? http::status::loop_detected : http::status::forbidden, version);
          co_await send(s, client, r);
          co_return false;
        }
        CLOG_DEBUG(LOG, "Upstream connection failed", {"url", target.url()}, {"error", connected.error().text});
        Reply r = handler->on_upstream_error(connected.error().text);
        const bool keep = client_keep_alive && !request_has_body;
        frame_reply(r, version, keep);
        const bool sent = co_await send(s, client, r);
        co_return sent && keep;
      }
      up = std::move(*connected);
    }
    bool retry = false;
    s.upstream = &up->socket;
    bool keep = false;
    if (up->tls) {
      keep = co_await exchange_on(s, client, client_buf, req_parser, *handler, hook_head, *up, *up->tls, reused,
                                  client_keep_alive, &retry, client_socket);
    } else {
      keep = co_await exchange_on(s, client, client_buf, req_parser, *handler, hook_head, *up, up->socket, reused,
                                  client_keep_alive, &retry, client_socket);
    }
    s.upstream = nullptr;
    if (retry && !s.closed) continue;
    if (keep == true && up->socket.is_open() && up->buffer.size() == 0 && up->idle_since == Clock::time_point::max()) {
      up->idle_since = Clock::now();
      s.kept = std::move(up);
      s.kept_key = key;
    }
    co_return keep;
  }
  co_return false;
}

// One request/response exchange on an upstream connection. Sets *retry when a reused
// connection turned out dead before any response byte (the caller then takes a fresh one).
// Marks `up` reusable by setting idle_since to max.
template <class Client, class UpStream>
asio::awaitable<bool> exchange_on(Session& s, Client& client, beast::flat_buffer& client_buf,
                                  http::request_parser<http::buffer_body>& req_parser, Handler& handler,
                                  const RequestHead& hook_head, Upstream& up, UpStream& up_stream, bool reused,
                                  bool client_keep_alive, bool* retry, tcp::socket& client_socket) {
  Impl& server = *s.server;
  auto& req = req_parser.get();
  const unsigned version = req.version();
  const bool is_head = req.method() == http::verb::head;
  const bool upgrade = is_websocket_upgrade(req.base());
  // A dead pooled connection is replaced only while nothing of the request is lost with it.
  const bool may_retry = reused && req_parser.is_done();

  // The request: head and body streamed (a request without a body in one write).
  {
    bool read_failed = false;
    error_code ec;
    if (req_parser.is_done() && !req.chunked()) {
      const std::string head = head_text(req);
      s.arm(server.options.upstream_idle_timeout);
      ec = co_await write_all(up_stream, asio::buffer(head));
    } else {
      http::serializer<true, http::buffer_body> sr(req);
      ec = co_await relay_body(s, client, client_buf, req_parser, up_stream, sr, std::string(), &read_failed);
    }
    if (ec) {
      if (read_failed) co_return false;  // the browser went away
      if (may_retry) {
        *retry = true;
        co_return false;
      }
      Reply r = handler.on_upstream_error(ec.message());
      frame_reply(r, version, false);
      co_await send(s, client, r);
      co_return false;
    }
  }

  // The response head, with any interim responses relayed.
  auto rp = std::make_unique<http::response_parser<http::buffer_body>>();
  for (;;) {
    rp->header_limit(static_cast<std::uint32_t>(server.options.header_limit));
    rp->body_limit(boost::none);
    if (is_head) rp->skip(true);
    s.arm(server.options.upstream_idle_timeout);
    const error_code ec = co_await read_head(up_stream, up.buffer, *rp);
    if (ec) {
      if (may_retry && !rp->got_some() && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                               ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated)) {
        *retry = true;
        co_return false;
      }
      CLOG_DEBUG(LOG, "Upstream response failed", {"url", hook_head.target()}, {"error", ec.message()});
      Reply r = handler.on_upstream_error(ec.message());
      frame_reply(r, version, client_keep_alive);
      const bool sent = co_await send(s, client, r);
      co_return sent && client_keep_alive && req_parser.is_done();
    }
    const unsigned status = rp->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
    // HTTP/1.0 has no interim responses: its browsers would take one for the answer.
    if (version < 11) {
      rp = std::make_unique<http::response_parser<http::buffer_body>>();
      continue;
    }
    http::response<http::empty_body> interim(rp->get().base());
    drop_hop_by_hop(interim.base(), false);
    if (!co_await send(s, client, interim)) co_return false;
    rp = std::make_unique<http::response_parser<http::buffer_body>>();
  }

  auto& res = rp->get();
  const unsigned status = res.result_int();
  if (unsupported_transfer_coding(res.base())) {
    CLOG_DEBUG(LOG, "Upstream response with an unsupported transfer coding", {"url", hook_head.target()},
               {"coding", res[http::field::transfer_encoding]});
    Reply r = handler.on_upstream_error("unsupported transfer coding");
    frame_reply(r, version, false);
    co_await send(s, client, r);
    co_return false;
  }
  if (status == 101) {
    if (!upgrade) co_return false;
    drop_hop_by_hop(res.base(), true);
    res.set(http::field::connection, "Upgrade");
    http::response<http::empty_body> switching(res.base());
    if (!co_await send(s, client, switching)) co_return false;
    co_await relay_both_ways(s, client, client_buf, client_socket, up_stream, up.buffer, up.socket);
    co_return false;
  }

  const bool upstream_keep_alive = res.keep_alive();
  const bool bodiless = is_head || status == 204 || status == 304;
  // The parser keeps the upstream framing it read; what the browser is told may differ. An
  // HTTP/1.0 browser gets a chunked body unchunked, ended by the close.
  const bool unchunk = !bodiless && version < 11 && res.chunked();
  const bool close_delimited = !bodiless && (unchunk || (!res.chunked() && !res.has_content_length()));
  const bool keep = client_keep_alive && !close_delimited;
  drop_hop_by_hop(res.base(), false);
  if (unchunk) res.chunked(false);
  res.version(version);
  res.keep_alive(keep);

  const std::size_t want = bodiless ? 0 : handler.want_body(hook_head, res.base());
  std::string prefix;
  // Held while the body is buffered and until the hook's answer has been sent.
  BudgetLease lease;
  const auto declared = rp->content_length();
  if (want > 0 && declared && *declared > want) {
    // Longer than the hook takes, by its own length: it goes on as it comes, unbuffered.
    handler.on_body_too_large();
  } else if (want > 0) {
    // Read up to one byte more than asked: that byte tells "too large" from "exactly the limit".
    char* chunk = s.relay_chunk();
    up.buffer.reserve(CHUNK);
    bool over_budget = false;
    ClientWatch watch(s);
    while (!rp->is_done() && prefix.size() <= want) {
      auto& body = res.body();
      body.data = chunk;
      body.size = std::min(CHUNK, want + 1 - prefix.size());
      const std::size_t asked = body.size;
      s.arm(server.options.upstream_idle_timeout);
      auto [ec, n] = co_await http::async_read_some(up_stream, up.buffer, *rp, tuple_awaitable);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        // Headers already promise a body the browser would never get: abort its connection.
        handler.on_body_error(ec.message());
        error_code ignored;
        client_socket.close(ignored);
        co_return false;
      }
      const std::size_t got = asked - body.size;
      if (!reserve_counted(prefix, got, want + 1, lease)) {
        // Passed on as it came, these bytes with it: in a string of exactly their size, not
        // one grown by half again past the budget.
        CLOG_DEBUG(LOG, "The budget for buffered bodies is spent: a page goes on unchanged",
                   {"url", hook_head.target()});
        over_budget = true;
        std::string whole;
        whole.reserve(prefix.size() + got);
        whole.append(prefix).append(chunk, got);
        prefix.swap(whole);
        break;
      }
      prefix.append(chunk, got);
    }
    if (rp->is_done() && !over_budget) {
      Reply r = co_await respond(server, handler, res.base(), std::move(prefix));
      // The whole body is here: its length frames it, whatever the upstream framing was.
      const bool reply_keep = keep || (client_keep_alive && unchunk);
      frame_reply(r, version, reply_keep);
      if (!co_await send(s, client, r)) co_return false;
      if (upstream_keep_alive) up.idle_since = Clock::time_point::max();
      co_return reply_keep && req_parser.is_done();
    }
    handler.on_body_too_large();
  }

  // A body of known length (none included): the head, what was read of the body and what
  // came with the head in one write, then the rest as it comes, past the parser (which would
  // copy every byte once more and cut the stream into its buffer's pieces).
  std::optional<std::uint64_t> left;
  if (bodiless || (rp->is_done() && !res.chunked())) {
    // (A chunked head with what was read of the body would need that body in chunks.)
    left = 0;
  } else if (!unchunk && !res.chunked()) {
    if (const auto remaining = rp->content_length_remaining()) left = *remaining;
  }
  if (left) {
    const std::string head = head_text(res);
    const auto ahead = static_cast<std::size_t>(std::min<std::uint64_t>(*left, up.buffer.size()));
    const std::array<asio::const_buffer, 3> first{asio::buffer(head), asio::buffer(prefix),
                                                  asio::buffer(up.buffer.data().data(), ahead)};
    s.arm(server.options.keep_alive_timeout);
    error_code ec = co_await write_all(client, first);
    up.buffer.consume(ahead);
    // What was buffered has gone: a stalled origin holds no more of it.
    std::string().swap(prefix);
    lease.release();
    if (!ec && *left > ahead) ec = co_await relay_length(s, up_stream, up.buffer, client, *left - ahead);
    if (ec) {
      error_code ignored;
      client_socket.close(ignored);
      co_return false;
    }
    if (upstream_keep_alive) up.idle_since = Clock::time_point::max();
    co_return keep && req_parser.is_done();
  }
  http::serializer<false, http::buffer_body> sr(res);
  bool read_failed = false;
  const error_code ec =
      co_await relay_body(s, up_stream, up.buffer, *rp, client, sr, std::move(prefix), &read_failed, &lease);
  if (ec) {
    error_code ignored;
    client_socket.close(ignored);
    co_return false;
  }
  if (upstream_keep_alive && rp->is_done()) up.idle_since = Clock::time_point::max();
  co_return keep && req_parser.is_done();
}

enum class ReadOutcome { request, closed, bad };

// Serves HTTP requests on `stream` until the connection ends. `tunnel`: the authority and
// scheme of the CONNECT tunnel the stream lives in (none on the listener itself).
template <class Stream>
asio::awaitable<void> serve_http(Session& s, Stream& stream, beast::flat_buffer& buf,
                                 const std::optional<Target>& tunnel, tcp::socket& client_socket);

asio::awaitable<void> handle_connect(Session& s, beast::flat_buffer& buf,
                                     http::request_parser<http::buffer_body>& p) {
  Impl& server = *s.server;
  auto& req = p.get();
  const auto authority = connect_destination(req.target());
  if (!authority) {
    Reply r = simple_reply(http::status::bad_request, req.version());
    co_await send(s, s.client, r);
    co_return;
  }
  std::unique_ptr<Handler> handler = s.handler->clone();
  RequestHead hook_head = req.base();
  const std::string target_text = (authority->ipv6 ? "[" + authority->host + "]" : authority->host) + ":" +
                                  std::to_string(authority->port);
  hook_head.target(target_text);
  if (auto reply = handler->on_request(hook_head)) {
    // Any 2xx would tell the browser that the tunnel is open.
    if (reply->result_int() >= 200 && reply->result_int() < 300) *reply = simple_reply(http::status::forbidden, 11);
    frame_reply(*reply, req.version(), false);
    co_await send(s, s.client, *reply);
    co_return;
  }
  const bool intercept = handler->intercept(hook_head);

  // A tunnel to a place the proxy refuses never opens. A name that does not resolve now is
  // left to the connection inside the tunnel, whose failure the browser is shown there.
  s.arm(server.options.connect_timeout);
  if (auto addresses = co_await destination_addresses(s, *authority)) {
    s.resolved_key = host_port_key(*authority);
    s.resolved = std::move(*addresses);
  } else if (addresses.error().loop || addresses.error().local) {
    const bool loop = addresses.error().loop;
    CLOG_WARN(LOG, loop ? "Refused a tunnel to the proxy itself" : "Refused a tunnel to a local address",
              {"host", target_text});
    Reply r = simple_reply(loop ? http::status::loop_detected : http::status::forbidden, req.version());
    co_await send(s, s.client, r);
    co_return;
  }

  static constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
  s.arm(server.options.keep_alive_timeout);
  if (co_await write_all(s.client, asio::buffer(established))) co_return;

  if (buf.size() == 0) {
    // A browser sends its first bytes at once; a silent tunnel is a held slot.
    s.arm(server.options.header_timeout);
    auto [ec, n] = co_await read_some(s.client, buf.prepare(4096));
    if (ec || n == 0) co_return;
    buf.commit(n);
  }
  const auto first = static_cast<unsigned char>(*static_cast<const char*>(buf.data().data()));

  Target tunnel = *authority;
  tunnel.tls = first == 0x16;
  if (intercept && first == 0x16) {
    if (const std::string key = pool_key(tunnel); !server.has_pooled(s.loop, key)) {
      auto early = std::make_shared<Session::Early>(s.strand);
      early->key = key;
      s.early = early;
      asio::co_spawn(s.strand, connect_early(s.shared_from_this(), early, tunnel), asio::detached);
    }
    auto leaf = server.options.ca->leaf_for(authority->host);
    if (!leaf) {
      CLOG_ERROR(LOG, "Failed to mint a certificate", {"host", authority->host}, {"error", leaf.error()});
      co_return;
    }
    TlsStream tls(s.client, server.server_tls.native_handle(), TlsStream::Role::server);
    SSL_use_certificate(tls.native_handle(), leaf->get());
    SSL_use_PrivateKey(tls.native_handle(), server.options.ca->leaf_key());
    s.arm(server.options.header_timeout);
    // The stream takes the whole read-ahead; what follows the handshake waits in it.
    const error_code hec = co_await tls.co_handshake(buf.data());
    buf.consume(buf.size());
    if (hec) {
      CLOG_DEBUG(LOG, "Browser TLS handshake failed", {"host", authority->host}, {"error", hec.message()});
      co_return;
    }
    beast::flat_buffer inner;
    const std::optional<Target> t = tunnel;
    co_await serve_http(s, tls, inner, t, s.client);
    // An orderly end (a body delimited by the close included) says so; an aborted one has
    // closed the socket already and stays visibly cut.
    if (!s.closed && s.client.is_open()) co_await tls.co_shutdown();
    co_return;
  }
  if (intercept && first >= 'A' && first <= 'Z') {
    // Browsers tunnel ws:// through CONNECT: a plain HTTP request.
    tunnel.tls = false;
    const std::optional<Target> t = tunnel;
    co_await serve_http(s, s.client, buf, t, s.client);
    co_return;
  }
  // Not ours to read: the bytes go to the authority untouched.
  tunnel.tls = false;
  auto connected = co_await connect_upstream(s, tunnel);
  if (!connected) {
    CLOG_DEBUG(LOG, "Tunnel connection failed", {"host", authority->host}, {"error", connected.error().text});
    co_return;
  }
  auto up = std::move(*connected);
  s.upstream = &up->socket;
  co_await relay_both_ways(s, s.client, buf, s.client, up->socket, up->buffer, up->socket);
  s.upstream = nullptr;
}

template <class Stream>
asio::awaitable<void> serve_http(Session& s, Stream& stream, beast::flat_buffer& buf,
                                 const std::optional<Target>& tunnel, tcp::socket& client_socket) {
  Impl& server = *s.server;
  bool first = true;
  while (!s.closed) {
    http::request_parser<http::buffer_body> p;
    p.header_limit(static_cast<std::uint32_t>(server.options.header_limit));
    p.body_limit(boost::none);
    if (!first && buf.size() == 0) {
      // Idle between requests: the keep-alive time-out. The wait for this request's head
      // starts with its first byte.
      s.arm(server.options.keep_alive_timeout);
      auto [idle_ec, idle_n] = co_await read_some(stream, buf.prepare(CHUNK));
      if (idle_ec || idle_n == 0) co_return;
      buf.commit(idle_n);
    }
    s.arm(server.options.header_timeout);
    const error_code ec = co_await read_head(stream, buf, p);
    if (ec) {
      const bool parse_error = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                               ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (parse_error && !s.closed) {
        Reply r = simple_reply(http::status::bad_request, 11);
        co_await send(s, stream, r);
      }
      co_return;
    }
    first = false;
    auto& req = p.get();
    if (ambiguous_framing(req.base())) {
      Reply r = simple_reply(http::status::bad_request, req.version());
      co_await send(s, stream, r);
      co_return;
    }
    if (unsupported_transfer_coding(req.base())) {
      // Its body cannot be told from the next request: answered, never forwarded, then closed.
      Reply r = simple_reply(http::status::not_implemented, req.version());
      co_await send(s, stream, r);
      co_return;
    }

    if (req.method() == http::verb::connect) {
      if (tunnel) {
        Reply r = simple_reply(http::status::bad_request, req.version());
        co_await send(s, stream, r);
        co_return;
      }
      if constexpr (std::is_same_v<Stream, tcp::socket>) co_await handle_connect(s, buf, p);
      co_return;
    }

    const std::optional<Target> target = request_destination(req.target(), tunnel ? &*tunnel : nullptr);
    if (!target) {
      // Origin-form on the listener: a proxy never guesses the destination from Host.
      Reply r = simple_reply(http::status::bad_request, req.version());
      co_await send(s, stream, r);
      co_return;
    }
    const bool keep = co_await forward(s, stream, buf, p, *target, client_socket);
    if (!keep) co_return;
  }
}

asio::awaitable<void> run_session(std::shared_ptr<Session> s) {
  beast::flat_buffer buf;
  const std::optional<Target> none;
  co_await serve_http(*s, s->client, buf, none, s->client);
  if (s->kept) s->server->give_back(s->loop, s->kept_key, std::move(s->kept));
  s->close_all();
}

// Logs a refused connection, at most once a second; the ones left out meanwhile are counted
// in the next line.
void log_refusal(Impl& server, std::string_view what, std::string_view detail) {
  const auto now = Clock::now();
  if (now - server.refusal_logged < std::chrono::seconds(1)) {
    ++server.refusals_unlogged;
    return;
  }
  CLOG_WARN(LOG, what, {"detail", detail}, {"refused_since_last_line", server.refusals_unlogged});
  server.refusal_logged = now;
  server.refusals_unlogged = 0;
}

// The local account behind a new connection, when it is one the proxy serves.
std::expected<uid_t, std::string> allowed_owner(const Impl& server, const tcp::socket& client) {
  error_code ec;
  const tcp::endpoint peer = client.remote_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  const tcp::endpoint local = client.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  auto uid = local_peer_uid(peer, local);
  if (!uid) return std::unexpected(uid.error());
  const auto& allowed = server.options.allowed_uids;
  if (*uid == 0 || *uid == ::geteuid() || std::find(allowed.begin(), allowed.end(), *uid) != allowed.end()) return *uid;
  return std::unexpected("uid " + std::to_string(*uid) + " is not served");
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> server) {
  for (;;) {
    Loop& loop = *server->loops[server->next_loop++ % server->loops.size()];
    auto session = std::make_shared<Session>(server, loop);
    const auto strand = session->strand;
    auto [ec] = co_await server->acceptor.async_accept(session->client, tuple_awaitable);
    if (server->stopping || ec == asio::error::operation_aborted || !server->acceptor.is_open()) {
      session->closed = true;
      break;
    }
    if (ec) {
      CLOG_ERROR(LOG, "Failed to accept connection", {"error", ec.message()});
      session->closed = true;
      session.reset();
      // Out of descriptors: give the open connections a moment to end.
      asio::steady_timer pause(server->accept_strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    const auto owner = allowed_owner(*server, session->client);
    if (!owner) {
      log_refusal(*server, "Refused a connection of another local account", owner.error());
      session->close_all();
      continue;
    }
    std::size_t live, mine;
    {
      std::lock_guard lk(server->live_mutex);
      // stop() sets the flag before it collects the sessions under this lock: a session is
      // either seen by it or never started.
      if (server->stopping) {
        session->close_all();
        break;
      }
      ++server->live;
      server->sessions.emplace(session.get(), session);
      session->counted = true;
      session->owner = *owner;
      mine = ++server->per_uid[*owner];
      live = server->sessions.size();
    }
    if (live > server->options.max_connections || mine > server->options.max_connections_per_uid) {
      log_refusal(*server, "Too many connections, refusing one",
                  fmt::format("open {}, of this account {}", live - 1, mine - 1));
      session->close_all();
      continue;
    }
    error_code opt_ec;
    session->client.set_option(tcp::no_delay(true), opt_ec);
    session->client.non_blocking(true, opt_ec);
    session->handler = server->options.handler->clone();
    session->handler->on_connection(strand);
    session->arm(server->options.header_timeout);
    asio::co_spawn(strand, watchdog(session, shortest_timeout(server->options)), asio::detached);
    asio::co_spawn(strand, run_session(session), asio::detached);
  }
  server->task_ended();
}

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void*) {
  static const unsigned char proto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, proto, sizeof proto, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ProxyServer

std::expected<std::shared_ptr<ProxyServer>, std::string> ProxyServer::bind(asio::any_io_executor ex,
                                                                           ProxyOptions options) {
  if (!options.ca) return std::unexpected("no certificate authority");
  if (!options.handler) return std::unexpected("no handler");
  if (!options.resolve) options.resolve = system_resolver();
  // Best effort: a proxy that cannot raise the limit still serves, only fewer connections at once.
  (void)platform::raise_descriptor_limit();

  auto impl = std::make_shared<Impl>(ex, std::move(options));
  // Towards browsers: ALPN http/1.1 or nothing.
  impl->server_tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  configure_browser_server(impl->server_tls.native_handle());
  SSL_CTX_set_alpn_select_cb(impl->server_tls.native_handle(), select_http11, nullptr);
  // Towards servers: a browser's checks, the given roots and nothing else.
  SSL_CTX* client = impl->client_tls.native_handle();
  configure_upstream_client(client);
  X509_STORE* store = X509_STORE_new();
  for (const auto& root : impl->options.trust.roots) X509_STORE_add_cert(store, root.get());
  SSL_CTX_set_cert_store(client, store);
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(client, alpn, sizeof alpn);
  ERR_clear_error();

  error_code ec;
  impl->acceptor.open(impl->options.listen.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(impl->options.listen, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  impl->local = impl->acceptor.local_endpoint(ec);
  const tcp::endpoint local = impl->local;
  return std::shared_ptr<ProxyServer>(new ProxyServer(std::move(impl), local));
}

ProxyServer::ProxyServer(std::shared_ptr<Impl> impl, tcp::endpoint local) : impl_(std::move(impl)), local_(local) {}

ProxyServer::~ProxyServer() { impl_->stop(); }

void ProxyServer::stop() { impl_->stop(); }

std::size_t ProxyServer::open_connections() const {
  std::lock_guard lk(impl_->live_mutex);
  return impl_->sessions.size();
}

asio::awaitable<void> ProxyServer::serve() {
  auto impl = impl_;
  impl->task_started();
  impl->start_loops();
  asio::co_spawn(impl->accept_strand, accept_loop(impl), asio::detached);
  // Until stop() ends the accept loop or this task is cancelled.
  for (;;) {
    const auto seen = impl->live_watch.version();
    if (impl->stopping) break;
    auto [ec] = co_await impl->live_watch.async_wait_changed(seen, tuple_awaitable);
    if (ec) break;
  }
  impl->stop();
  co_await asio::this_coro::reset_cancellation_state();
  for (;;) {
    const auto seen = impl->live_watch.version();
    if (impl->live_watch.get() == 0) break;
    co_await impl->live_watch.async_wait_changed(seen, tuple_awaitable);
  }
  // Nothing runs on the loops now: their threads end at once.
  impl->end_loops();
}

}  // namespace corvane::mitm
