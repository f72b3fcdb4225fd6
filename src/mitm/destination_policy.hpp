#pragma once
// Where the proxy never connects on a browser's behalf, decided on the resolved addresses (so a
// name, a short or decimal form of an address, or a mapped IPv6 form all end up the same):
// this machine (loopback and the unspecified address), link-local networks, and the proxy's
// own port. A browser never sends such a request through its proxy; another local account
// would, to reach what only root can.
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

namespace corvane::mitm {

enum class Refusal {
  none,
  own_port,  // the proxy itself: a request loop
  local,     // this machine or its link
};

// `proxy`: the proxy's listening end. `allow_local`: tests with origins on loopback (the
// proxy's own port stays refused).
Refusal refuse_destination(const boost::asio::ip::tcp::endpoint& destination,
                           const boost::asio::ip::tcp::endpoint& proxy, bool allow_local);

// The URL as the logs may show it: without its query (it can hold a code or a token).
std::string url_without_query(std::string_view url);

}  // namespace corvane::mitm
