/*
 * Implements the ad blocker's proxy hooks. handle_request takes the target as the URL and the
 * Referer as the source. It derives a type from Sec-Fetch-Dest, else Accept, else the path's
 * extension, and asks the engine for a verdict. It then forwards the request or answers with
 * build_blocked_response, and leaves statistics to tasks deferred on records_. For responses,
 * want_body buffers only HTML bodies whose framing allows a rewrite. handle_response decodes such
 * a page, injects the engine's cosmetic filters and re-encodes it, charging each copy to the
 * budget lease. request_url, set per request, links the later response and error hooks to that
 * request.
 */
#include "adblock/handler.hpp"

#include <boost/asio/defer.hpp>

#include <algorithm>
#include <cctype>

#include "adblock/rewrite.hpp"
#include "log/log.hpp"
#include "mitm/body_budget.hpp"
#include "mitm/request_target.hpp"
#include "mitm/upstream_tls.hpp"
#include "text/utf8.hpp"

namespace corvane::adblock {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view LOG = "adblock::proxy";

// Tab and visible ASCII only; anything else makes a header value unusable.
bool is_visible_ascii(std::string_view v) {
  // An empty value passes, so first_usable returns an empty view for an empty header.
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

template <class Fields>
std::optional<std::string_view> first_usable(const Fields& fields, http::field name) {
  // Only the first field of that name is examined; if it holds an unusable byte, the header counts
  // as absent.
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  const std::string_view v = it->value();
  if (!is_visible_ascii(v)) return std::nullopt;
  return v;
}

// Any destination not in the table is returned as it stands, e.g. "manifest" stays "manifest", so
// a value is always present and classify_request dereferences it directly.
std::optional<std::string> type_from_dest(std::string_view dest) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"document", "document"}, {"script", "script"},         {"style", "stylesheet"},   {"image", "image"},
      {"font", "font"},         {"iframe", "subdocument"},    {"empty", "xmlhttprequest"}, {"fetch", "xmlhttprequest"},
      {"video", "media"},       {"audio", "media"},           {"worker", "other"},       {"sharedworker", "other"},
      {"serviceworker", "other"}};
  for (const auto& [value, type] : table)
    if (dest == value) return std::string(type);
  return std::string(dest);
}

std::optional<std::string> type_from_accept(std::string_view accept) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"text/html", "document"},
      {"text/css", "stylesheet"},
      {"image/", "image"},
      {"application/javascript", "script"},
      {"text/javascript", "script"},
      {"font/", "font"},
      {"application/font", "font"},
      {"application/json", "xmlhttprequest"},
      {"text/xml", "xmlhttprequest"}};
  // The table is searched in order, so table position decides, not position in the header:
  // "image/webp,text/html" yields "document".
  for (const auto& [needle, type] : table)
    if (accept.find(needle) != std::string_view::npos) return std::string(type);
  return std::nullopt;
}

// The path of an absolute URL without query or fragment; "/" when there is none; empty for an
// authority-form target.
std::string_view url_path(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  const auto start = rest.find_first_of("/?#");
  if (start == std::string_view::npos || rest[start] != '/') return "/";
  rest = rest.substr(start);
  return rest.substr(0, rest.find_first_of("?#"));
}

std::string type_from_extension(std::string_view path) {
  // The text after the last dot, lower-cased, so "/x/Y.JS" gives "script"; a path without a dot is
  // compared whole, and "/" or "/api" ends as "other".
  const auto dot = path.rfind('.');
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"js", "script"},   {"mjs", "script"},  {"css", "stylesheet"}, {"png", "image"},   {"jpg", "image"},
      {"jpeg", "image"},  {"gif", "image"},   {"svg", "image"},      {"ico", "image"},   {"webp", "image"},
      {"avif", "image"},  {"woff", "font"},   {"woff2", "font"},     {"ttf", "font"},    {"otf", "font"},
      {"eot", "font"},    {"mp4", "media"},   {"webm", "media"},     {"ogg", "media"},   {"mp3", "media"},
      {"m4a", "media"},   {"flac", "media"},  {"html", "document"},  {"htm", "document"},
      {"json", "xmlhttprequest"}, {"xml", "xmlhttprequest"}};
  for (const auto& [e, type] : table)
    if (ext == e) return std::string(type);
  return "other";
}

}  // namespace

// Stylesheets and scripts get an empty body of their own type and images the transparent GIF;
// every other type gets 204 No Content. Each of these replies carries no-cache.
mitm::Reply build_blocked_response(std::string_view request_type) {
  const auto make = [](std::string_view content_type, std::string body) {
    // 11 is Beast's encoding of HTTP/1.1.
    mitm::Reply r(http::status::ok, 11);
    r.set(http::field::content_type, content_type);
    r.set(http::field::content_length, std::to_string(body.size()));
    r.set(http::field::cache_control, "no-cache");
    r.body() = std::move(body);
    return r;
  };
  if (request_type == "stylesheet") return make("text/css", {});
  if (request_type == "script") return make("application/javascript", {});
  if (request_type == "image")
    return make("image/gif", std::string(BLOCKED_IMAGE_GIF.begin(), BLOCKED_IMAGE_GIF.end()));
  mitm::Reply r(http::status::no_content, 11);
  r.set(http::field::cache_control, "no-cache");
  return r;
}

std::string classify_request(const mitm::RequestHead& request, std::string_view url) {
  // A present, usable Sec-Fetch-Dest decides even when its value is unlisted; Accept is consulted
  // only without it.
  if (auto dest = first_usable(request, http::field::sec_fetch_dest)) return *type_from_dest(*dest);
  if (auto accept = first_usable(request, http::field::accept))
    if (auto type = type_from_accept(*accept)) return *type;
  return type_from_extension(url_path(url));
}

AdblockHandler::AdblockHandler(std::shared_ptr<const AdblockEngine> e, std::shared_ptr<AdblockStats> s,
                               boost::asio::any_io_executor records)
    : engine(std::move(e)), stats(std::move(s)), records_(std::move(records)) {}

// Copies share the engine and stats through their shared pointers; request_url and records_ are
// copied and then set anew by handle_request and on_connection.
std::unique_ptr<mitm::Handler> AdblockHandler::clone() const { return std::make_unique<AdblockHandler>(*this); }

std::optional<mitm::Reply> AdblockHandler::handle_request(const mitm::RequestHead& request) {
  std::string url(request.target());
  // Kept for handle_response and on_upstream_error, which run later on this copy without the
  // request at hand.
  request_url = url;
  std::string source;
  // Without a usable Referer the source stays empty.
  if (auto referer = first_usable(request, http::field::referer)) source = std::string(*referer);
  std::string type = classify_request(request, url);

  const Verdict verdict = engine->check_network_request(url, source, type);
  // A task of its own, deferred rather than posted: it runs on this thread once the request's
  // handler yields, where a post would wake another thread for every request.
  if (!verdict.blocked()) {
    // stats is captured by shared pointer, so the task keeps it alive even if this handler copy is
    // gone when the task runs.
    boost::asio::defer(records_, [stats = stats, url = std::move(url), source = std::move(source),
                                  type = std::move(type)] { stats->record_allowed(url, source, type); });
    return std::nullopt;
  }
  CLOG_DEBUG(LOG, "Request blocked by adblock engine", {"url", url});
  // Built before the task below moves `type` away.
  mitm::Reply reply = build_blocked_response(type);
  boost::asio::defer(records_, [stats = stats, url = std::move(url), source = std::move(source),
                                type = std::move(type), filter = verdict.filter] {
    stats->record_blocked(url, source, type, filter ? std::optional<std::string_view>(*filter) : std::nullopt);
  });
  return reply;
}

std::size_t AdblockHandler::want_body(const mitm::RequestHead& request, const mitm::ResponseHead& head) {
  // A body added to these would break the framing, and a rewritten range would be corrupt.
  const unsigned status = head.result_int();
  // HEAD responses, 1xx, 204 and 304 carry no body, and 206 holds only a byte range of the page.
  if (request.method() == http::verb::head || status < 200 || status == 204 || status == 206 || status == 304)
    return 0;
  const auto type = first_usable(head, http::field::content_type);
  // A substring match, so "text/html; charset=utf-8" qualifies; a missing or non-ASCII
  // Content-Type does not.
  if (!type || type->find("text/html") == std::string_view::npos) return 0;
  return MAX_HTML_REWRITE_BYTES;
}

mitm::Reply AdblockHandler::on_response(mitm::ResponseHead head, std::string body, mitm::BudgetLease& lease) {
  return handle_response(std::move(head), std::move(body), lease);
}

void AdblockHandler::on_body_too_large() {
  CLOG_DEBUG(LOG, "HTML body too large for cosmetic injection, passing through");
}

void AdblockHandler::on_body_error(std::string_view error) {
  CLOG_WARN(LOG, "Failed to read HTML response body for cosmetic injection", {"error", error});
}

mitm::Reply AdblockHandler::on_upstream_error(std::string_view error) {
  // The host of the request this copy serves: "scheme://authority/...".
  std::string host;
  // On a copy that never handled a request, request_url is empty and the host stays empty.
  if (request_url) {
    std::string_view url = *request_url;
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    if (auto authority = mitm::parse_authority(url.substr(0, url.find('/')), 443)) host = std::move(authority->host);
  }
  CLOG_ERROR(LOG, fmt::format("Failed to forward request: {}", error), {"host", host});
  // The browser is told which site failed and why, rather than shown an empty page.
  return mitm::upstream_failure_reply(host, error);
}

mitm::Reply AdblockHandler::handle_response(mitm::ResponseHead head, std::string body) {
  // A caller without a lease gets a fresh one that counts this call's copies alone.
  mitm::BudgetLease lease;
  return handle_response(std::move(head), std::move(body), lease);
}

mitm::Reply AdblockHandler::handle_response(mitm::ResponseHead head, std::string body, mitm::BudgetLease& lease) {
  // Every copy of the page counts in `lease` before it is made, and what is freed is given
  // back at once: the lease holds what is alive, and at the end the reply's body alone.
  const auto pass_on = [&] {
    // Capacity, not size, is the memory the string holds, so that is what the lease keeps.
    lease.shrink_to(body.capacity());
    mitm::Reply r(std::move(head));
    r.body() = std::move(body);
    return r;
  };
  const auto type = first_usable(head, http::field::content_type);
  if (!type || type->find("text/html") == std::string_view::npos) return pass_on();
  // want_body limits what is read, but a direct caller may pass a larger body.
  if (body.size() > MAX_HTML_REWRITE_BYTES) {
    CLOG_DEBUG(LOG, "HTML body too large for cosmetic injection, passing through");
    return pass_on();
  }
  // Without a recorded request the engine gets an empty URL.
  const std::string url = request_url.value_or("");

  std::string encoding(first_usable(head, http::field::content_encoding).value_or(""));
  // Lower-cased so that "GZIP" and "gzip" are treated alike.
  for (auto& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An unencoded page is read where it lies and the injected copy sent as it is: no copies
  // through the identity codec.
  const bool identity = encoding.empty() || encoding == "identity";
  // Handed to decompress_body and recompress_body so that their output is charged to the same
  // lease.
  const OutputGrowth grow = [&lease](std::size_t n) { return lease.grow(n); };
  std::string decoded_text;
  if (!identity) {
    // A page expands by far less than DECODE_RATIO; a bomb stops there (or where the budget
    // ends) and goes on as it came.
    constexpr std::size_t DECODE_RATIO = 64;
    constexpr std::size_t DECODE_FLOOR = 2u << 20;
    // For example, a 10 KiB body may decode to max(2 MiB, 640 KiB) = 2 MiB, and a 100 KiB body to
    // 6.25 MiB, both capped at MAX_DECODED_HTML_BYTES.
    const std::size_t limit = std::min(MAX_DECODED_HTML_BYTES, std::max(DECODE_FLOOR, body.size() * DECODE_RATIO));
    auto decoded = decompress_body(body, encoding, limit, grow);
    if (!decoded) {
      CLOG_WARN(LOG, "Failed to decompress HTML body, passing through", {"error", decoded.error().message()});
      return pass_on();
    }
    decoded_text = std::move(*decoded);
  }
  // page views body or decoded_text, so neither may be freed before inject_cosmetic_filters has
  // copied from it.
  const std::string_view page = identity ? std::string_view(body) : std::string_view(decoded_text);
  // Only valid UTF-8 reaches the engine and the injector.
  if (!text::is_valid_utf8(page)) {
    CLOG_DEBUG(LOG, "HTML body is not valid UTF-8, passing through");
    return pass_on();
  }
  const CosmeticResult cosmetic = engine->get_cosmetic_filters(url, page);
  if (cosmetic.hide_selectors.empty() && cosmetic.scriptlet.empty()) return pass_on();

  // The copy is charged before it exists: the page plus the bytes injected_size reports. When that
  // fails, the original goes on.
  if (!lease.grow(page.size() + injected_size(cosmetic))) {
    CLOG_DEBUG(LOG, "The budget for buffered bodies is spent: a page goes on unchanged", {"url", url});
    return pass_on();
  }
  std::string html = inject_cosmetic_filters(page, cosmetic);
  // Neither the page as it came nor its decoded copy is needed any more.
  std::string().swap(body);
  std::string().swap(decoded_text);
  // The lease now counts only html, the one copy still alive.
  lease.shrink_to(html.capacity());
  // An unencoded page is sent as injected; any other page is re-encoded with its original
  // Content-Encoding.
  auto encoded = identity ? Result<std::string>(std::move(html)) : recompress_body(html, encoding, grow);
  std::string new_body;
  if (encoded) {
    new_body = std::move(*encoded);
  } else {
    CLOG_WARN(LOG, "Failed to recompress HTML body", {"error", encoded.error().message()});
    // The page goes out decoded, so Content-Encoding must go or the browser would try to decode
    // plain text.
    head.erase(http::field::content_encoding);
    new_body = std::move(html);
  }
  // When the page was recompressed, html still holds the decoded page; freeing it first leaves the
  // lease with new_body alone.
  std::string().swap(html);
  lease.shrink_to(new_body.capacity());
  // The body's length has changed, so the upstream length or chunked framing gives way to the new
  // exact Content-Length.
  head.erase(http::field::content_length);
  head.erase(http::field::transfer_encoding);
  head.set(http::field::content_length, std::to_string(new_body.size()));
  CLOG_DEBUG(LOG, "Injected cosmetic filters into HTML response", {"url", url},
             {"hide_selectors", cosmetic.hide_selectors.size()}, {"style_rules", cosmetic.style_rules.size()},
             {"has_scriptlet", !cosmetic.scriptlet.empty()});
  mitm::Reply r(std::move(head));
  r.body() = std::move(new_body);
  return r;
}

}  // namespace corvane::adblock
