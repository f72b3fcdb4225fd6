#pragma once
// A v4-mapped IPv6 address (::ffff:a.b.c.d, as a dual-stack socket reports an IPv4 peer) is the
// IPv4 address it carries wherever an address is compared, matched or handed to the system.
#include <boost/asio/ip/address.hpp>

namespace corvane::platform {

inline boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace corvane::platform
