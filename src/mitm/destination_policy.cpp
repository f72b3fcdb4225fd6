#include "mitm/destination_policy.hpp"

#include "platform/ip_address.hpp"

namespace corvane::mitm {

namespace {

namespace ip = boost::asio::ip;

bool is_local(const ip::address& a) {
  if (a.is_unspecified() || a.is_loopback()) return true;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    // 0.0.0.0/8 ("this network": Linux connects 0.x to itself) and 169.254.0.0/16.
    return b[0] == 0 || (b[0] == 169 && b[1] == 254);
  }
  return a.to_v6().is_link_local();
}

}  // namespace

Refusal refuse_destination(const ip::tcp::endpoint& destination, const ip::tcp::endpoint& proxy, bool allow_local) {
  const ip::address to = platform::unmapped(destination.address());
  const ip::address self = platform::unmapped(proxy.address());
  if (destination.port() == proxy.port()) {
    // A proxy bound to the unspecified address is reached at every local address.
    if (to == self || to.is_loopback() || to.is_unspecified() || (self.is_unspecified() && is_local(to)))
      return Refusal::own_port;
  }
  if (!allow_local && is_local(to)) return Refusal::local;
  return Refusal::none;
}

std::string url_without_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

}  // namespace corvane::mitm
