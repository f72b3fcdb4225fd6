#pragma once
// The one HTTP client of the application, a thin layer over libcurl.
//
// Every outbound HTTP exchange (backend, updater, filter lists, geolocation) goes through
// `Client`. Transfers are blocking; async code awaits them through `async_perform` /
// `async_stream`, which run the transfer on the runtime's blocking pool.
//
// Defaults chosen for safety: redirects are not followed (credentials in headers must not be
// replayed to another host), only http and https are spoken, and the CA store is the system's.
// Nothing here logs a URL or a header value.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"

namespace corvane::http {

struct Header {
  std::string name;
  std::string value;
};

using Headers = std::vector<Header>;

// First value of the header `name` (ASCII case-insensitive), if any.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as the request body when present (also an empty one). libcurl adds Content-Length.
  std::optional<std::string> body;
  // Whole exchange, connect included. Zero: no limit.
  std::chrono::milliseconds timeout{0};
  // TCP + TLS set-up. Zero: libcurl's built-in limit.
  std::chrono::milliseconds connect_timeout{0};
  // Abort when fewer than one byte arrives during this long. Zero: off. Bounds a silent server
  // without cutting short a long download that is still moving.
  std::chrono::milliseconds stall_timeout{0};
  bool follow_redirects = false;
  // Largest body accepted; a bigger one aborts the transfer (an Error with code invalid_input).
  std::uint64_t max_body_bytes = 16u * 1024 * 1024;
};

// What kind of failure an exchange met, as the page's error texts name it.
enum class Failure {
  Builder,   // "builder error": the request could not be built (bad URL, unsupported scheme)
  Request,   // "error sending request": nothing usable came back (DNS, connect, TLS, time-out)
  Redirect,  // "error following redirect"
  Body,      // "request or response body error": the exchange broke while a body was moving
  Decode,    // "error decoding response body": the body arrived but could not be decoded
  Upgrade,   // "error upgrading connection"
};

// A failed exchange is an Error whose code says what stopped it:
//   network        the exchange failed (connect, TLS, time-out, reset, a request that could not
//                  be built); the message is libcurl's description, no URL or header value in it
//   invalid_input  the reply body passed `max_body_bytes`
//   cancelled      a stream callback asked to stop
// Callers that word the failure themselves ask for the rest in a FailureDetail.
struct FailureDetail {
  // A time-out or a broken connection before the status line means the request was never
  // answered (Request); after it, the body was cut (Body).
  Failure failure = Failure::Request;
  bool timed_out = false;  // the exchange hit one of its time limits
  // Status of the reply when the failure came after the status line (0: none arrived). A body
  // that fails mid-way still leaves the status known.
  int status = 0;
};

// The client's one-line description of a failure: "{phrase}", or "{phrase} for url ({url})"
// when url is not empty. HTTP statuses are never failures here; callers judge them.
std::string_view failure_phrase(Failure failure);
std::string failure_description(Failure failure, std::string_view url);
// That description as an Error with code network.
Error network_error(Failure failure, std::string_view url);

struct Response {
  int status = 0;
  Headers headers;  // of the final reply
  std::string body;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// The status line and headers of a streamed reply, before any body byte.
struct ResponseHead {
  int status = 0;
  Headers headers;
  // The declared Content-Length, if the reply has one.
  std::optional<std::uint64_t> content_length;
};

struct StreamHandler {
  // Called once before the first body chunk (or at the end when the body is empty). Returning
  // false stops the transfer (an Error with code cancelled).
  std::function<bool(const ResponseHead&)> on_head;
  // Each chunk as libcurl delivers it, in order. Returning false stops the transfer.
  std::function<bool(std::string_view)> on_chunk;
};

struct StreamResult {
  ResponseHead head;
  std::uint64_t body_bytes = 0;
};

// Progress of a download: bytes so far, and the total when the reply declared one.
using ProgressFn = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

class Client {
 public:
  struct Options {
    // Applied to every request that leaves its own value at zero.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connect_timeout{0};
  };

  Client();
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocking. Safe to call from several threads at once; connections to a host are reused
  // between calls through a small pool of handles. A failure fills `detail` when one is given.
  Result<Response> perform(const Request& request, FailureDetail* detail = nullptr) const;
  Result<StreamResult> stream(const Request& request, const StreamHandler& handler,
                              FailureDetail* detail = nullptr) const;

  const Options& options() const { return options_; }

 private:
  struct Pool;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

// "200 OK", "401 Unauthorized", "599 <unknown status code>".
std::string status_text(int status);
// The standard reason phrase of `status`, empty when there is none.
std::string_view reason_phrase(int status);

// `url` without its query and fragment, for log lines and error texts: a signed address
// carries its token there.
std::string without_query(std::string_view url);

// The most of a reply body that an error text or a log line carries.
inline constexpr std::size_t kMaxBodyExcerpt = 2048;

// `body` made fit for an error text or a log line: the value of every credential header of the
// request (authorization, keys, tokens, cookies) that the server echoed back replaced with
// "[redacted]" (a bearer token also on its own), then cut to
// kMaxBodyExcerpt bytes (on a character boundary) with a note of the full length.
std::string body_excerpt(std::string_view body, const Headers& sent_headers = {});

// Percent-encodes `text` as application/x-www-form-urlencoded (space as '+', upper-case hex;
// letters, digits, '*', '-', '.', '_' kept).
std::string form_urlencode(std::string_view text);

}  // namespace corvane::http
