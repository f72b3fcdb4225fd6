#include "mitm/request_target.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "text/case.hpp"

namespace corvane::mitm {

namespace {

using text::istarts_with;

bool valid_label_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// A DNS name of RFC 1123 labels: 1 to 63 letters, digits or hyphens each, no hyphen at either
// end, 253 characters in all (one trailing dot aside). Underscores pass as well: names that
// hold them are served on the web and browsers resolve them. Checked before a certificate is
// minted for the name or a lookup made.
bool valid_host_name(std::string_view host) {
  // One trailing dot is dropped before counting, so "example.com." is checked as "example.com".
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  // Each pass checks the label up to the next dot; a leading dot or ".." gives an empty label and
  // fails.
  while (true) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), valid_label_char)) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// The origin-form part of what follows the authority: "/" at least, no fragment.
std::string origin_form(std::string_view rest) {
  // Only the fragment is cut; a query stays, so "?q=1" becomes "/?q=1".
  rest = rest.substr(0, rest.find('#'));
  std::string path(rest);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return path;
}

}  // namespace

std::string Destination::authority() const {
  std::string out = ipv6 ? "[" + host + "]" : host;
  // The port shows only when it is not the scheme's default: tls with 8443 gives "host:8443", tls
  // with 443 just "host".
  if (port != (tls ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

std::string Destination::url() const { return (tls ? "https://" : "http://") + authority() + path; }

std::optional<Destination> parse_authority(std::string_view text, std::optional<std::uint16_t> default_port) {
  Destination d;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The host is stored without its brackets; authority() adds them back when ipv6 is set.
    d.host = std::string(text.substr(1, close - 1));
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(d.host, ec);
    if (ec) return std::nullopt;
    d.ipv6 = true;
    rest = text.substr(close + 1);
  } else {
    // The last colon splits off the port. An unbracketed IPv6 literal such as "::1" leaves ":" as
    // the host and fails the name check.
    const auto colon = text.rfind(':');
    d.host = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
    if (!valid_host_name(d.host)) return std::nullopt;
  }
  if (rest.empty()) {
    if (!default_port) return std::nullopt;
    d.port = *default_port;
  } else {
    // After the host only ":" and digits may follow, so "[::1]x" or "host:" is refused.
    if (rest[0] != ':' || rest.size() < 2) return std::nullopt;
    unsigned value = 0;
    const char* end = rest.data() + rest.size();
    auto [ptr, ec] = std::from_chars(rest.data() + 1, end, value);
    // from_chars into unsigned takes no sign, and ptr must reach the end, so "80a", "0" and
    // "70000" are all refused.
    if (ec != std::errc() || ptr != end || value == 0 || value > 65535) return std::nullopt;
    d.port = static_cast<std::uint16_t>(value);
  }
  // Lowercasing comes after validation, so "Example.COM" and "example.com" yield equal
  // Destinations.
  for (auto& c : d.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return d;
}

// CONNECT has no default port: a bare "host" is refused.
std::optional<Destination> connect_destination(std::string_view target) { return parse_authority(target, std::nullopt); }

std::optional<Destination> request_destination(std::string_view target, const Destination* tunnel) {
  // In a tunnel the authority of an absolute URL is ignored; the tunnel's host, port and scheme
  // stay.
  if (tunnel) {
    Destination d = *tunnel;
    if (target.starts_with('/')) {
      d.path = origin_form(target);
      return d;
    }
    if (istarts_with(target, "http://") || istarts_with(target, "https://")) {
      const auto rest = target.substr(target.find("//") + 2);
      const auto start = rest.find_first_of("/?#");
      d.path = origin_form(start == std::string_view::npos ? std::string_view{} : rest.substr(start));
      return d;
    }
    return std::nullopt;
  }
  if (!istarts_with(target, "http://")) return std::nullopt;
  const auto rest = target.substr(7);
  const auto end = rest.find_first_of("/?#");
  auto d = parse_authority(rest.substr(0, end), 80);
  if (!d) return std::nullopt;
  d->path = origin_form(end == std::string_view::npos ? std::string_view{} : rest.substr(end));
  return d;
}

bool ambiguous_framing(const boost::beast::http::fields& f) {
  namespace http = boost::beast::http;
  // Two Content-Length fields, or one together with Transfer-Encoding, count as ambiguous.
  return f.count(http::field::content_length) > 1 ||
         (f.count(http::field::content_length) && f.count(http::field::transfer_encoding));
}

bool unsupported_transfer_coding(const boost::beast::http::fields& f) {
  namespace http = boost::beast::http;
  const auto count = f.count(http::field::transfer_encoding);
  if (count == 0) return false;
  // Two Transfer-Encoding fields are refused outright, and a single one must be exactly "chunked"
  // in any case once blanks are trimmed, so "gzip, chunked" is refused.
  if (count > 1) return true;
  std::string_view v = f[http::field::transfer_encoding];
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return !boost::beast::iequals(v, "chunked");
}

}  // namespace corvane::mitm
