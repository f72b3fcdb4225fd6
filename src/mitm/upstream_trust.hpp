// What the proxy needs to reach upstream servers: a name resolver and the roots their
// certificates must chain to. Apart from the proxy's header so that its owners can hold them
// without the HTTP types.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "mitm/ca.hpp"

namespace corvane::mitm {

// Resolves (host, port) to addresses. Tests inject names; the default asks the system.
using Resolver = std::function<boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>>(
    std::string host, std::uint16_t port)>;
Resolver system_resolver();

// Owned X509 certificates that upstream servers must chain to.
struct UpstreamRoots {
  std::vector<SharedX509> roots;
  // Debian's Mozilla set (/usr/share/ca-certificates/mozilla), never a root added locally, and
  // never a certificate equal to or keyed like `exclude` (our own root: installed, it sits in
  // the system store too).
  static UpstreamRoots public_roots(X509* exclude = nullptr,
                                    const std::filesystem::path& dir = "/usr/share/ca-certificates/mozilla");
  static UpstreamRoots from_pem_file(const std::string& path);
};

}  // namespace corvane::mitm
