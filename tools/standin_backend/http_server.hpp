#pragma once
// A small loopback HTTP/1.1 server for tests and the local demo: routes with handlers, a record
// of every request, and fault injection per route (any status and body, malformed JSON, hang,
// close mid-body, slow reply). It runs on its own thread with its own io_context.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::standin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // without '?', raw
  HeaderList headers;  // in the order and spelling received
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // Raw value of the query parameter `key` (no decoding), if present.
  std::optional<std::string> query_param(std::string_view key) const;
  // Query pairs in order, raw.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
};

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Delivery shaping. `pieces`: the body is written in pieces of these sizes (the rest in one
  // last piece), `piece_delay` apart. `chunked`: Transfer-Encoding chunked instead of a
  // Content-Length.
  std::vector<std::size_t> pieces;
  std::chrono::milliseconds piece_delay{0};
  bool chunked = false;

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body);
  static Reply empty(int status);
};

struct Fault {
  enum class Kind {
    Status,        // answer `status` with `body` (Content-Type application/json)
    MalformedJson, // answer `status` (default 200) with a truncated JSON body
    Hang,          // read the request, never answer
    CloseMidBody,  // declare the full length of the reply (`status` + `body` when a body is
                   // given, else the normal one), send half of it, close
    Slow,          // wait `delay`, then answer normally
    Refuse,        // close the connection without answering
    Held,          // read the request, answer normally once release_held() is called
  };
  Fault() = default;
  Fault(Kind k, int status_code = 500, std::string reply_body = {}, std::chrono::milliseconds wait = {},
        int count = -1)
      : kind(k), status(status_code), body(std::move(reply_body)), delay(wait), times(count) {}

  Kind kind = Kind::Status;
  int status = 500;
  std::string body;
  std::chrono::milliseconds delay{0};
  int times = -1;  // how many requests it applies to; -1: until cleared
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Exact path match, or a prefix when `path` ends in '*'. Method "*" matches any method.
  void route(std::string method, std::string path, Handler handler);

  // Faults match like routes (exact path or trailing '*'; method or "*"). The latest injected
  // fault that matches wins.
  void inject(std::string method, std::string path, Fault fault);
  void clear_faults();
  // Lets every request held by a Held fault go on to its normal answer (one that arrives later
  // waits for the next release). A test orders the answer against its other steps this way.
  void release_held();

  std::vector<RecordedRequest> requests() const;
  // Requests whose path equals `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // Waits until at least `count` requests to `path` were recorded (read; their answer may still
  // be on its way); false when `timeout` passed first.
  bool wait_for_requests_to(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Binds and starts serving on a thread of its own. Port 0 picks a free port. Returns the port,
  // or an error text.
  std::expected<std::uint16_t, std::string> start(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  void stop();
  std::uint16_t port() const { return port_; }
  std::string base_url() const;

  // Serves on the calling thread until stop() (from another thread or a signal handler thread).
  std::expected<void, std::string> run(const std::string& address, std::uint16_t port,
                                       const std::function<void(std::uint16_t)>& on_listening = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The control endpoints, for a stand-in that runs as its own process:
//   POST /__control/fault    {"method","path","kind","status","body","delay_ms","times"}
//   POST /__control/release  release_held()
//   POST /__control/reset    clears faults and the request record
//   GET  /__control/requests the request record as a JSON array
void add_control_routes(HttpServer& server);

}  // namespace corvane::standin
