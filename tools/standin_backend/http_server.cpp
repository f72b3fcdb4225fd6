/*
 * A minimal HTTP/1.1 server on one asio io_context, with each connection handled by a coroutine.
 * Each request is parsed, copied into the shared record (except /__control/ paths) and checked
 * against injected faults, newest first. Unless a fault answers instead, the request goes to the
 * first route whose method and path match. Routes, faults and the record share one mutex so test
 * threads can configure and inspect the server while it runs, and a condition variable wakes
 * waiters on each new record. start runs the loop on its own thread, while run blocks the caller.
 * add_control_routes exposes fault injection and the record over HTTP.
 */
#include "standin_backend/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>

#include <cctype>
#include <condition_variable>

namespace corvane::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// ASCII case-insensitive comparison, used because HTTP header names are case-insensitive.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool path_matches(const std::string& pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  }
  return pattern == path;
}

bool method_matches(const std::string& pattern, std::string_view method) {
  return pattern == "*" || pattern == method;
}

// Codes not listed still get a non-empty reason phrase so the status line stays well-formed.
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Chunked transfer takes precedence, so Content-Length is omitted even if a length is supplied.
std::string head_text(const Reply& r, std::optional<std::size_t> content_length) {
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
  if (r.chunked) {
    h += "Transfer-Encoding: chunked\r\n";
  } else if (content_length) {
    h += "Content-Length: " + std::to_string(*content_length) + "\r\n";
  }
  h += "\r\n";
  return h;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Values are returned raw, without percent-decoding. For example, "a=1&b" gives (a,"1") and
// (b,""), and an empty segment between two '&' gives an empty pair.
std::vector<std::pair<std::string, std::string>> RecordedRequest::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(std::string(part), "");
    } else {
      out.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// With repeated keys only the first value is returned.
std::optional<std::string> RecordedRequest::query_param(std::string_view key) const {
  for (auto& [k, v] : query_pairs()) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

struct HttpServer::Impl {
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  struct InjectedFault {
    std::string method;
    std::string path;
    Fault fault;
  };

  // The concurrency hint of 1 matches the single thread that runs the loop.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<tcp::acceptor> acceptor;

  mutable std::mutex m;
  mutable std::condition_variable recorded;
  std::vector<Route> routes;
  std::vector<InjectedFault> faults;
  std::vector<RecordedRequest> record;
  // The waits of requests under a Held fault; touched on the server's thread only.
  std::vector<std::shared_ptr<asio::steady_timer>> held;

  // Scans newest first so a later injection overrides an earlier one for the same request. A
  // positive times counts down and removes the fault when it reaches zero; zero or negative means
  // unlimited.
  std::optional<Fault> take_fault(std::string_view method, std::string_view path) {
    std::lock_guard lock(m);
    for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
      if (method_matches(it->method, method) && path_matches(it->path, path)) {
        Fault f = it->fault;
        // base() of the advanced reverse iterator is the forward iterator to this same element.
        if (it->fault.times > 0 && --it->fault.times == 0) faults.erase(std::next(it).base());
        return f;
      }
    }
    return std::nullopt;
  }

  // The handler is copied under the lock and called after releasing it. Handlers such as the
  // control routes call route or inject, which lock the same non-recursive mutex.
  Reply dispatch(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard lock(m);
      for (const auto& r : routes) {
        if (method_matches(r.method, req.method) && path_matches(r.path, req.path)) {
          h = r.handler;
          break;
        }
      }
    }
    if (!h) return Reply::json(404, R"({"message":"not found"})");
    try {
      return h(req);
    } catch (const std::exception& e) {
      return Reply::json(500, json::serialize(json::object{{"message", e.what()}}));
    }
  }

  static asio::awaitable<void> write_reply(tcp::socket& s, const Reply& r) {
    boost::system::error_code ec;
    // A plain reply goes out in one write with a Content-Length header. Errors are left for the
    // next read to surface.
    if (r.pieces.empty() && !r.chunked) {
      std::string all = head_text(r, r.body.size()) + r.body;
      co_await asio::async_write(s, asio::buffer(all), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    std::string head = head_text(r, r.body.size());
    co_await asio::async_write(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::vector<std::string_view> parts;
    std::string_view rest = r.body;
    // Slices the body by the requested sizes, clamping the last slice. Any bytes beyond the listed
    // sizes go out as one final part.
    for (std::size_t n : r.pieces) {
      if (rest.empty()) break;
      n = std::min(n, rest.size());
      parts.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    if (!rest.empty()) parts.push_back(rest);
    asio::steady_timer timer(s.get_executor());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The delay falls between parts only, never before the first.
      if (i > 0 && r.piece_delay.count() > 0) {
        timer.expires_after(r.piece_delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      std::string out;
      if (r.chunked) {
        char size[32];
        // Chunk sizes are written in hex, so a 255-byte part gets the prefix "ff\r\n".
        std::snprintf(size, sizeof size, "%zx\r\n", parts[i].size());
        out = std::string(size) + std::string(parts[i]) + "\r\n";
      } else {
        out = std::string(parts[i]);
      }
      co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    if (r.chunked) {
      co_await asio::async_write(s, asio::buffer(std::string_view("0\r\n\r\n")),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> session(tcp::socket s) {
    // The buffer lives across requests so bytes read past one message are parsed as the next on a
    // kept-alive connection.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Allows request bodies up to 64 MiB.
      parser.body_limit(64 * 1024 * 1024);
      co_await bhttp::async_read(s, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto msg = parser.release();

      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      auto qpos = rec.target.find('?');
      rec.path = rec.target.substr(0, qpos);
      if (qpos != std::string::npos) rec.query = rec.target.substr(qpos + 1);
      for (const auto& f : msg.base()) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = std::move(msg.body());
      const bool keep_alive = msg.keep_alive();

      // Control traffic is neither recorded nor subject to faults, so tests can always reach the
      // control routes.
      const bool control = rec.path.starts_with("/__control/");
      if (!control) {
        {
          std::lock_guard lock(m);
          record.push_back(rec);
        }
        recorded.notify_all();
      }

      std::optional<Fault> fault = control ? std::nullopt : take_fault(rec.method, rec.path);
      asio::steady_timer timer(s.get_executor());
      if (fault) {
        switch (fault->kind) {
          // Keeps the connection open with no reply for a day, or until stop() destroys the loop.
          case Fault::Kind::Hang:
            timer.expires_after(std::chrono::hours(24));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return;
          case Fault::Kind::Refuse:
            s.close(ec);
            co_return;
          case Fault::Kind::Held: {
            // A timer set to the maximum time point never fires by itself. Only release_held
            // cancelling it resumes the request, which then gets its normal reply.
            auto wait = std::make_shared<asio::steady_timer>(s.get_executor(), asio::steady_timer::time_point::max());
            held.push_back(wait);
            co_await wait->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            break;
          }
          // Delays the request, then falls through to the normal reply.
          case Fault::Kind::Slow:
            timer.expires_after(fault->delay);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            break;
          case Fault::Kind::Status: {
            Reply r = Reply::json(fault->status, fault->body);
            co_await write_reply(s, r);
            if (!keep_alive) co_return;
            continue;
          }
          case Fault::Kind::MalformedJson: {
            // A status of 500, the control route's default, is sent as 200 so clients see a
            // success whose JSON is truncated.
            Reply r = Reply::json(fault->status == 500 ? 200 : fault->status,
                                  fault->body.empty() ? std::string(R"({"truncated": [1, 2)") : fault->body);
            co_await write_reply(s, r);
            if (!keep_alive) co_return;
            continue;
          }
          case Fault::Kind::CloseMidBody: {
            // With a body of its own the fault answers `status` with it; otherwise the normal reply.
            Reply r = fault->body.empty() ? dispatch(rec) : Reply::json(fault->status, fault->body);
            // Bodies shorter than two bytes are padded so the half sent is never empty.
            if (r.body.size() < 2) r.body = R"({"padding":"0123456789abcdef"})";
            // The head is built from a copy without pieces or chunking, so it advertises the full
            // Content-Length. For a 30-byte body only 15 bytes follow before the socket closes.
            std::string head = head_text(Reply{r.status, r.headers, {}, {}, {}, false}, r.body.size());
            std::string half = head + r.body.substr(0, r.body.size() / 2);
            co_await asio::async_write(s, asio::buffer(half), asio::redirect_error(asio::use_awaitable, ec));
            s.shutdown(tcp::socket::shutdown_both, ec);
            s.close(ec);
            co_return;
          }
        }
      }
      Reply r = dispatch(rec);
      co_await write_reply(s, r);
      // Ends the session when the client did not ask for keep-alive.
      if (ec || !keep_alive) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Aborted accepts or a closed acceptor mean the server is stopping. Other errors just
        // retry the accept.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      // Disables Nagle's algorithm so small pieces and chunks go out as soon as they are written.
      s.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(*io, session(std::move(s)), asio::detached);
    }
  }

  // Port 0 lets the OS pick a port. The actually bound port is returned.
  std::expected<std::uint16_t, std::string> listen(const std::string& address, std::uint16_t port) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec) return std::unexpected("bad address: " + address);
    tcp::endpoint ep(addr, port);
    acceptor.emplace(*io);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
    asio::co_spawn(*io, accept_loop(), asio::detached);
    return acceptor->local_endpoint().port();
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void HttpServer::inject(std::string method, std::string path, Fault fault) {
  std::lock_guard lock(impl_->m);
  impl_->faults.push_back({std::move(method), std::move(path), std::move(fault)});
}

void HttpServer::release_held() {
  // held is touched only on the loop's thread, so the release is posted there instead of run on
  // the caller's thread.
  asio::post(*impl_->io, [impl = impl_.get()] {
    auto waiting = std::move(impl->held);
    impl->held.clear();
    // Cancelling completes each waiting timer with an error, which the session ignores before
    // dispatching normally.
    for (auto& w : waiting) w->cancel();
  });
}

void HttpServer::clear_faults() {
  std::lock_guard lock(impl_->m);
  impl_->faults.clear();
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->record;
}

std::vector<RecordedRequest> HttpServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->m);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->record) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts every recorded request to the path, including those before the call. Returns false if the
// count is not reached in time; clear_requests resets the count.
bool HttpServer::wait_for_requests_to(std::string_view path, std::size_t count,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->recorded.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->record) n += r.path == path;
    return n >= count;
  });
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->m);
  impl_->record.clear();
}

std::expected<std::uint16_t, std::string> HttpServer::start(const std::string& address, std::uint16_t port) {
  auto p = impl_->listen(address, port);
  if (!p) return p;
  port_ = *p;
  // Listening is set up before the thread starts, so the returned port is already accepting.
  thread_ = std::thread([this] { impl_->io->run(); });
  return p;
}

std::expected<void, std::string> HttpServer::run(const std::string& address, std::uint16_t port,
                                                 const std::function<void(std::uint16_t)>& on_listening) {
  auto p = impl_->listen(address, port);
  if (!p) return std::unexpected(p.error());
  port_ = *p;
  if (on_listening) on_listening(port_);
  impl_->io->run();
  return {};
}

void HttpServer::stop() {
  // A second call returns here, since the first one destroyed the loop.
  if (!impl_->io) return;
  impl_->io->stop();
  if (thread_.joinable()) thread_.join();
  // Closing the listener and destroying the loop (with every pending session in it) makes
  // clients see the server gone rather than a port that accepts and never answers.
  impl_->acceptor.reset();
  impl_->io.reset();
}

// Always points at the loopback address, whatever address the server was bound to.
std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void add_control_routes(HttpServer& server) {
  // Captures the server by reference, so it must outlive the routes it owns.
  server.route("POST", "/__control/fault", [&server](const RecordedRequest& req) {
    boost::system::error_code ec;
    json::value v = json::parse(req.body, ec);
    if (ec || !v.is_object()) return Reply::json(400, R"({"message":"body must be a JSON object"})");
    const auto& o = v.as_object();
    auto str = [&](const char* k, std::string def) {
      auto* p = o.if_contains(k);
      return p && p->is_string() ? std::string(p->as_string()) : def;
    };
    auto num = [&](const char* k, std::int64_t def) {
      auto* p = o.if_contains(k);
      // Only JSON integers count, so a value such as 1.5 falls back to the default.
      return p && p->is_int64() ? p->as_int64() : def;
    };
    Fault f;
    std::string kind = str("kind", "status");
    if (kind == "status") f.kind = Fault::Kind::Status;
    else if (kind == "malformed_json") f.kind = Fault::Kind::MalformedJson;
    else if (kind == "hang") f.kind = Fault::Kind::Hang;
    else if (kind == "close_mid_body") f.kind = Fault::Kind::CloseMidBody;
    else if (kind == "slow") f.kind = Fault::Kind::Slow;
    else if (kind == "refuse") f.kind = Fault::Kind::Refuse;
    else if (kind == "held") f.kind = Fault::Kind::Held;
    else return Reply::json(400, R"({"message":"unknown kind"})");
    f.status = static_cast<int>(num("status", 500));
    f.body = str("body", "");
    f.delay = std::chrono::milliseconds(num("delay_ms", 0));
    // Omitting times gives -1, which keeps the fault until it is cleared.
    f.times = static_cast<int>(num("times", -1));
    std::string path = str("path", "");
    if (path.empty()) return Reply::json(400, R"({"message":"path is required"})");
    // The method defaults to "*", matching any method. A path ending in '*' matches by prefix.
    server.inject(str("method", "*"), path, f);
    return Reply::empty(204);
  });
  server.route("POST", "/__control/release", [&server](const RecordedRequest&) {
    server.release_held();
    return Reply::empty(204);
  });
  server.route("POST", "/__control/reset", [&server](const RecordedRequest&) {
    server.clear_faults();
    server.clear_requests();
    return Reply::empty(204);
  });
  server.route("GET", "/__control/requests", [&server](const RecordedRequest&) {
    json::array out;
    for (const auto& r : server.requests()) {
      json::array headers;
      // Headers are listed as [name, value] pairs, keeping order and duplicates.
      for (const auto& [k, v] : r.headers) headers.push_back(json::array{json::string(k), json::string(v)});
      out.push_back(json::object{{"method", r.method},
                                 {"path", r.path},
                                 {"query", r.query},
                                 {"headers", std::move(headers)},
                                 {"body", r.body}});
    }
    return Reply::json(200, json::serialize(out));
  });
}

}  // namespace corvane::standin
