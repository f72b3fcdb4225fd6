#pragma once
// How the proxy reads where a request goes. Pure functions over untrusted text: they return
// nothing for anything they do not accept, never throw.
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::mitm {

struct Destination {
  bool tls = false;
  std::string host;  // lower case; an IPv6 address without brackets
  bool ipv6 = false;
  std::uint16_t port = 0;
  std::string path = "/";  // origin form: path and query, never a fragment

  // host[:port], the scheme's default port left out (the Host header and the URL's authority).
  std::string authority() const;
  std::string url() const;  // "https://authority/path"
};

// "host:port" or "[v6]:port"; without a port only when `default_port` is given. Host names
// are letters, digits, '-', '.', '_'.
std::optional<Destination> parse_authority(std::string_view text, std::optional<std::uint16_t> default_port);
// The target of a CONNECT (port required).
std::optional<Destination> connect_destination(std::string_view target);
// The destination of any other request. On the listener (`tunnel` null) only the absolute
// form "http://authority/path" is accepted: a proxy never guesses the destination from Host.
// Inside a tunnel the origin form is taken (an absolute form keeps only its path), with the
// tunnel's scheme and authority.
std::optional<Destination> request_destination(std::string_view target, const Destination* tunnel);

// Content-Length together with Transfer-Encoding, or two Content-Length fields: the server
// behind us could read the message differently, so it is refused.
bool ambiguous_framing(const boost::beast::http::fields& fields);

// A Transfer-Encoding other than one plain "chunked" ("gzip, chunked", an unknown coding, the
// field twice): bodies are relayed decoded from chunks only, so such a message could only be
// passed on with its body cut or misread.
bool unsupported_transfer_coding(const boost::beast::http::fields& fields);

}  // namespace corvane::mitm
