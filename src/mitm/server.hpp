#pragma once
// The proxy's shared state, private to src/mitm: the server (its listener, loops, live
// connections), one browser connection (Session) and one upstream connection. The listener,
// the HTTP session, CONNECT interception and the upstream pool each live in a file of their
// own and meet here.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "errors/error.hpp"
#include "mitm/hook_queue.hpp"
#include "mitm/io_buffer.hpp"
#include "mitm/proxy.hpp"
#include "mitm/request_target.hpp"
#include "mitm/tls_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"

namespace corvane::mitm {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Target = Destination;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view LOG = "mitm";
constexpr std::size_t CHUNK = 64 * 1024;

struct Upstream {
  explicit Upstream(asio::any_io_executor ex) : socket(ex) {}
  tcp::socket socket;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};

  // Between exchanges (kept or pooled) it holds no buffer: there may be thousands.
  void release_buffers() {
    if (buffer.size() == 0) {
      note_freed(buffer.capacity());
      buffer.shrink_to_fit();
    }
    if (tls) tls->release_buffers();
  }
};

// A connection upstream, or why there is none. A destination the proxy refuses is an error
// marked refused: the proxy's own port (a request loop) or a place on this machine or its link
// (see refused_as_loop/refused_as_local in upstream.hpp).
using Connected = Result<std::unique_ptr<Upstream>>;

struct Session;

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
    if (!options.clock) options.clock = runtime::system_clock();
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
  std::optional<HookQueue> hook_queue;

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

using Impl = ProxyServer::Impl;

// One client connection. Its socket, its current upstream and its idle deadline are touched
// only on its strand.
struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<ProxyServer::Impl> s, Loop& l)
      : server(std::move(s)),
        loop(l),
        strand(asio::make_strand(l.io.get_executor())),
        client(strand),
        timer(server->options.clock->make_timer(strand)) {}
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
  std::unique_ptr<runtime::Timer> timer;  // the watchdog's, on the server's clock
  Clock::time_point deadline = server->options.clock->steady_now();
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
  // Where bodies are relayed through, taken for the first body of a request and given back
  // when the connection goes idle.
  IoBuffer chunk;
  std::size_t read_at_once = 0;  // bytes relayed since the relay last gave its loop a turn

  char* relay_chunk() {
    if (!chunk) chunk = IoBuffer(CHUNK);
    return chunk.data();
  }

  // Sets the one deadline of whatever the connection waits for now. The watchdog never sleeps
  // longer than the shortest time-out there is, so a deadline set meanwhile is always seen in
  // time without waking it: a request moves between time-outs several times, and a cancel
  // each time cost a wake-up and a timer re-arm.
  void arm(std::chrono::milliseconds d) { deadline = server->options.clock->steady_now() + d; }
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
    timer->cancel();
  }
};

}  // namespace corvane::mitm
