/*
 * Walks the getifaddrs list once and copies each IPv4 and IPv6 address into Boost.Asio form with
 * its interface index. The list is freed before the vector is returned.
 */
#include "platform/interfaces.hpp"

#include "errors/os_error.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace corvane::platform {

Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const int err = errno;
    return std::unexpected(Error(Error::Code::io, errors::os_error_description(err)).with_errno(err));
  }
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Skips interfaces without an address, and address families other than IPv4 and IPv6 such as
    // link-layer entries.
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      // The sockaddr bytes are already in network order, which bytes_type also uses, so a plain
      // copy is enough.
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      out.push_back({i->ifa_name, boost::asio::ip::address_v4(b), ::if_nametoindex(i->ifa_name)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      // The scope id keeps a link-local fe80:: address tied to its interface.
      out.push_back({i->ifa_name, boost::asio::ip::address_v6(b, sin6->sin6_scope_id), ::if_nametoindex(i->ifa_name)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

unsigned interface_index(const std::string& name) { return ::if_nametoindex(name.c_str()); }

}  // namespace corvane::platform
