/*
 * Runs blocking HTTP transfers through libcurl. Client::perform and Client::stream borrow an easy
 * handle from a small pool, and run() checks the request, sets the handle's options and performs
 * the transfer. The header and write callbacks fill a Transfer record during the transfer; the
 * reply head is built once, at the first body bytes or after a transfer that delivered none. Each
 * failure becomes an Error plus a FailureDetail, classified from the curl code and from whether a
 * status had arrived. Helpers give status phrases and failure text, redact sent credentials from
 * error bodies and form-encode text.
 */
#include "http/http.hpp"
#include "http/failure.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

namespace corvane::http {

namespace {

using text::iequals;

// curl_global_init must run before any handle is made; call_once makes the first Client do it
// once, even when several are built on different threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line must not be able to smuggle a second header or a request line.
bool header_is_safe(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    // A colon or blank in the name would end it early and change which header is sent; CR, LF or
    // NUL would end the line itself.
    if (c == ':' || c == '\r' || c == '\n' || c == ' ' || c == '\t' || c == '\0') return false;
  }
  // The view is built with length 3 so that it holds the NUL, which a plain string literal would
  // stop at.
  return h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// A header value loses the blanks after the colon and the line ending with any blanks before it.
std::string trim(std::string_view s) { return std::string(text::trim_end(text::trim_start(s, " \t"), " \t\r\n")); }

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  // Set by run() before the transfer; build_head reads the status and length from it.
  CURL* easy = nullptr;
  const StreamHandler* handler = nullptr;  // null: collect the body into `body`
  // Zero means no limit on the body size.
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  std::string body;
  Headers headers;
  // Guards deliver_head so that the head is built and offered to on_head at most once.
  bool head_delivered = false;
  // too_large and aborted tell run() why the write callback returned 0, since libcurl reports both
  // as a write error.
  bool too_large = false;
  bool aborted = false;
  ResponseHead head;

  // Headers are copied rather than moved: `headers` is still the collection that on_header fills.
  // libcurl reports -1 for an unknown length, which leaves content_length unset.
  void build_head() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    head.headers = headers;
    curl_off_t len = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (len >= 0) head.content_length = static_cast<std::uint64_t>(len);
  }

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    build_head();
    // A false from on_head stops the transfer before any body byte reaches on_chunk.
    if (handler && handler->on_head && !handler->on_head(head)) {
      aborted = true;
      return false;
    }
    return true;
  }
};

// libcurl passes one header line per call, line ending included; returning the full size lets the
// transfer go on.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply or a redirect hop came before. Only the final
    // reply's headers are kept.
    t->headers.clear();
    return size * n;
  }
  // colon > 0 keeps a line with an empty name out; lines without a colon, such as the blank line
  // that ends the head, are dropped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->headers.push_back({std::string(line.substr(0, colon)), trim(line.substr(colon + 1))});
  }
  return size * n;
}

// Returning fewer bytes than given makes libcurl stop the transfer. Example: with cap 1000 and 900
// received, a 200-byte chunk gives 1100 > 1000, so too_large is set and 0 returned.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The head goes first, so on_head sees the status and headers before on_chunk sees any data.
  if (!t->deliver_head()) return 0;
  if (t->cap > 0 && t->received + len > t->cap) {
    t->too_large = true;
    return 0;
  }
  t->received += len;
  if (t->handler) {
    if (t->handler->on_chunk && !t->handler->on_chunk(std::string_view(data, len))) {
      t->aborted = true;
      return 0;
    }
  } else {
    t->body.append(data, len);
  }
  return len;
}

}  // namespace

namespace {

// Transport errors after a status line count as Body failures, because the reply had already
// begun.
Failure classify(CURLcode code, bool response_started) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_FAILED_INIT:
      return Failure::Builder;
    case CURLE_TOO_MANY_REDIRECTS:
      return Failure::Redirect;
    case CURLE_BAD_CONTENT_ENCODING:
      return Failure::Decode;
    case CURLE_READ_ERROR:  // the request body could not be supplied
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
      return Failure::Body;
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP2:
    case CURLE_ABORTED_BY_CALLBACK:
      return response_started ? Failure::Body : Failure::Request;
    default:
      return Failure::Request;
  }
}

// A failure as the transfer saw it: the Error for the caller and what only some callers need.
struct Failed {
  Error error;
  FailureDetail detail;
};

Failed make_failure(Error::Code code, CURLcode curl_code, std::string text, int status) {
  FailureDetail d;
  // A nonzero status means a status line arrived, which is the response_started that classify
  // needs.
  d.failure = classify(curl_code, status != 0);
  d.timed_out = curl_code == CURLE_OPERATION_TIMEDOUT;
  d.status = status;
  return Failed{Error(code, std::move(text)), d};
}

}  // namespace

Failure classify_curl_failure(int code, bool response_started) {
  return classify(static_cast<CURLcode>(code), response_started);
}

// Name comparison ignores case and the first match wins; a header that is present with an empty
// value still yields a string.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Keeps up to kMaxIdle finished handles for reuse; the mutex lets several threads share one
// Client.
struct Client::Pool {
  std::mutex mutex;
  std::vector<CURL*> idle;
  static constexpr std::size_t kMaxIdle = 8;

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  // The lock covers only taking an idle handle; a new handle is made outside it and may be null,
  // which perform and stream check.
  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // Options are cleared; the handle's live connections and DNS cache stay for reuse.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* h) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdle) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

Client::Client() : Client(Options{}) {}

// global_init runs before the pool can create any handle.
Client::Client(Options options) : options_(options), pool_(std::make_unique<Pool>()) { global_init(); }

Client::~Client() = default;

namespace {

// Order matters: validate, build the header list, set options, perform, then drop the handle's
// pointers to this frame's locals before it returns to the pool.
std::expected<void, Failed> run(CURL* h, const Request& req, const Client::Options& defaults, Transfer& t) {
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  // All checks come before any option is set, so a refused request leaves the handle untouched.
  for (const auto& hdr : req.headers) {
    if (!header_is_safe(hdr)) {
      return std::unexpected(
          make_failure(Error::Code::network, CURLE_BAD_FUNCTION_ARGUMENT, "invalid header name or value", 0));
    }
  }
  // A blank or line break in the method would corrupt the request line.
  if (req.method.empty() || req.method.find_first_of(" \r\n\t") != std::string::npos) {
    return std::unexpected(make_failure(Error::Code::network, CURLE_BAD_FUNCTION_ARGUMENT, "invalid method", 0));
  }

  Slist list;
  // curl_slist_append returns the head of the list, or null on failure, which drops that header
  // and keeps the old list. release before reset stops the old head being freed when the same head
  // comes back.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  bool has_content_type = false;
  for (const auto& hdr : req.headers) {
    if (iequals(hdr.name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's spelling of a header with an empty value.
    append(hdr.value.empty() ? hdr.name + ";" : hdr.name + ": " + hdr.value);
  }
  // An empty value after the colon makes libcurl drop its own header: the Expect it adds for
  // bodies, and the form Content-Type that POSTFIELDS brings.
  if (req.body) {
    // No 100-continue round trip, and no form content type the caller did not ask for.
    append("Expect:");
    if (!has_content_type) append("Content-Type:");
  }

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  if (req.follow_redirects) curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);

  // Only a bodiless GET uses HTTPGET; a GET with a body takes the last branch and is sent with its
  // body and CUSTOMREQUEST "GET".
  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      // libcurl keeps only the pointer, so the body must live until perform returns; the caller's
      // request does.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    } else if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  // A positive per-request value wins over the client default; when both are zero the option is
  // not set.
  auto timeout = req.timeout.count() > 0 ? req.timeout : defaults.timeout;
  auto connect_timeout = req.connect_timeout.count() > 0 ? req.connect_timeout : defaults.connect_timeout;
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  if (req.stall_timeout.count() > 0) {
    // Rounded up to whole seconds with at least 1: 1500 ms gives 2 s. Under 1 byte per second for
    // that long ends the transfer.
    long secs = static_cast<long>((req.stall_timeout.count() + 999) / 1000);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, secs));
  }
  if (req.max_body_bytes > 0) {
    // Refuses up front a reply that declares a larger length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
  }

  t.easy = h;
  // Checked again in on_write as bytes arrive, for replies that declare no length or a wrong one.
  t.cap = req.max_body_bytes;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(h);

  // The handle goes back to the pool: nothing of this request may stay referenced by it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  // A reply with no body bytes, such as HEAD or 204, never reached on_write, so the head is built
  // and offered here; a refusal is still reported as cancelled.
  if (rc == CURLE_OK) {
    if (!t.deliver_head()) {
      return std::unexpected(
          make_failure(Error::Code::cancelled, CURLE_WRITE_ERROR, "transfer stopped by the receiver", t.head.status));
    }
    return {};
  }

  long code = 0;
  // Read even after failure: a nonzero code lets make_failure see that the reply had started.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  Error::Code kind = Error::Code::network;
  std::string text;
  // Size wins over a receiver stop, which wins over libcurl's own message.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    kind = Error::Code::invalid_input;
    text = "reply body larger than " + std::to_string(req.max_body_bytes) + " bytes";
  } else if (t.aborted) {
    kind = Error::Code::cancelled;
    text = "transfer stopped by the receiver";
  } else {
    // The error buffer carries libcurl's specific message; its trailing line ending is removed.
    text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  Failed e = make_failure(kind, rc, std::move(text), static_cast<int>(code));
  return std::unexpected(std::move(e));
}

}  // namespace

namespace {

// The detail is copied out only for callers that pass a place for it.
Error failed(Failed f, FailureDetail* detail) {
  if (detail) *detail = f.detail;
  return std::move(f.error);
}

}  // namespace

Result<Response> Client::perform(const Request& request, FailureDetail* detail) const {
  CURL* h = pool_->acquire();
  if (!h) {
    return std::unexpected(
        failed(make_failure(Error::Code::network, CURLE_FAILED_INIT, "cannot create HTTP handle", 0), detail));
  }
  Transfer t;
  auto r = run(h, request, options_, t);
  // The handle goes back before the outcome is looked at, on success and failure alike; everything
  // the result needs is in `t`.
  pool_->release(h);
  if (!r) return std::unexpected(failed(std::move(r.error()), detail));
  Response resp;
  resp.status = t.head.status;
  resp.headers = std::move(t.head.headers);
  resp.body = std::move(t.body);
  return resp;
}

Result<StreamResult> Client::stream(const Request& request, const StreamHandler& handler,
                                    FailureDetail* detail) const {
  CURL* h = pool_->acquire();
  if (!h) {
    return std::unexpected(
        failed(make_failure(Error::Code::network, CURLE_FAILED_INIT, "cannot create HTTP handle", 0), detail));
  }
  Transfer t;
  t.handler = &handler;
  auto r = run(h, request, options_, t);
  pool_->release(h);
  if (!r) return std::unexpected(failed(std::move(r.error()), detail));
  // The count is the number of body bytes passed to on_chunk.
  return StreamResult{std::move(t.head), t.received};
}

std::string_view failure_phrase(Failure failure) {
  switch (failure) {
    case Failure::Builder: return "builder error";
    case Failure::Request: return "error sending request";
    case Failure::Redirect: return "error following redirect";
    case Failure::Body: return "request or response body error";
    case Failure::Decode: return "error decoding response body";
    case Failure::Upgrade: return "error upgrading connection";
  }
  // Reached only for a value outside the enumerators.
  return "error sending request";
}

// Example: Request with url "u" gives "error sending request for url (u)"; an empty url leaves the
// bare phrase.
std::string failure_description(Failure failure, std::string_view url) {
  std::string out(failure_phrase(failure));
  if (!url.empty()) {
    out += " for url (";
    out += url;
    out += ')';
  }
  return out;
}

Error network_error(Failure failure, std::string_view url) {
  return Error(Error::Code::network, failure_description(failure, url));
}

// An empty view for any code not listed, which status_text replaces.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Example: 404 gives "404 Not Found"; 299 gives "299 <unknown status code>".
std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

namespace {

// Headers whose values are secrets: the ones of ours a server may echo into an error body.
bool carries_credentials(std::string_view name) {
  // A case-blind substring test: "X-Api-Key" matches "key" and "Authorization" matches "auth".
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"auth", "key", "token", "cookie", "secret", "session"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

// Cuts at the first '?' or '#'; with neither, the whole URL is returned.
std::string without_query(std::string_view url) {
  const auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::string body_excerpt(std::string_view body, const Headers& sent_headers) {
  std::string text(body);
  for (const auto& h : sent_headers) {
    if (!carries_credentials(h.name)) continue;
    // Both the whole value and the part after its first space are hidden, so "Bearer <token>"
    // loses its token even where the server echoes only that.
    std::vector<std::string_view> secrets{h.value};
    if (auto space = h.value.find(' '); space != std::string::npos) secrets.push_back(std::string_view(h.value).substr(space + 1));
    for (auto secret : secrets) {
      // Values under 8 characters are skipped, since they would match ordinary text too easily.
      if (secret.size() < 8) continue;
      // The search resumes 10 bytes on, the length of "[redacted]", so the inserted marker is not
      // scanned again.
      for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
        text.replace(at, secret.size(), "[redacted]");
    }
  }
  if (text.size() <= kMaxBodyExcerpt) return text;
  std::size_t cut = kMaxBodyExcerpt;
  // Back off to the start of a UTF-8 sequence, so the excerpt stays valid text.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t full = text.size();
  text.resize(cut);
  text += "… (" + std::to_string(full) + " bytes)";
  return text;
}

// Letters, digits and * - . _ pass unchanged, a space becomes '+', and every other byte becomes
// %XX in upper-case hex: "a b&" gives "a+b%26". The reserve covers the worst case of three bytes
// out per byte in.
std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace corvane::http
