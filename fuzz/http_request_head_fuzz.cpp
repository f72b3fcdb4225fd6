// The proxy's reading of a browser's request head: Beast parses the bytes, then the proxy
// decides where the request goes. Whatever the input, the URL handed to the hooks must read
// back as the same destination, and a request inside a tunnel can never leave its authority.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdlib>

#include "mitm/request_target.hpp"

namespace http = boost::beast::http;
using corvane::mitm::Destination;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_url(const Destination& d) {
  check(!d.host.empty() && d.port != 0);
  check(!d.path.empty() && d.path[0] == '/' && d.path.find('#') == std::string::npos);
  const std::string url = d.url();
  for (const char c : url) check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
  if (d.tls) return;
  const auto again = corvane::mitm::request_destination(url, nullptr);
  check(again && again->url() == url && again->host == d.host && again->port == d.port && again->path == d.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(64 * 1024);
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec && ec != http::error::need_more) return 0;
  if (!parser.is_header_done()) return 0;
  const auto& req = parser.get();
  static_cast<void>(corvane::mitm::ambiguous_framing(req.base()));
  const std::string_view target = req.target();

  if (req.method() == http::verb::connect) {
    if (const auto d = corvane::mitm::connect_destination(target)) {
      check(!d->host.empty() && d->port != 0);
      const std::string text = (d->ipv6 ? "[" + d->host + "]" : d->host) + ":" + std::to_string(d->port);
      const auto again = corvane::mitm::connect_destination(text);
      check(again && again->host == d->host && again->port == d->port);
    }
    return 0;
  }
  if (const auto d = corvane::mitm::request_destination(target, nullptr)) check_url(*d);

  Destination tunnel;
  tunnel.tls = true;
  tunnel.host = "site.test";
  tunnel.port = 8443;
  if (const auto inner = corvane::mitm::request_destination(target, &tunnel)) {
    check(inner->host == "site.test" && inner->port == 8443 && inner->tls);
    check_url(*inner);
    check(inner->url().starts_with("https://site.test:8443/"));
  }
  return 0;
}
