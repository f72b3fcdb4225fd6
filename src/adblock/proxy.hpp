#pragma once
// AdblockProxy: one run of the ad blocker's intercepting proxy. It reads the root certificate
// and key, builds the certificate authority and the handler, binds the listener and serves
// until its task is aborted (a cancellation of the awaiting task): then the listener and every
// connection are closed and `run` returns once no connection task is left.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "adblock/engine.hpp"
#include "adblock/error.hpp"
#include "adblock/stats.hpp"
#include "mitm/proxy.hpp"
#include "runtime/watch.hpp"

namespace corvane::adblock {

// What `run` tells whoever started it: nothing yet; the address it listens on; or the error
// that ended it before it listened.
using ProxyStartState = std::optional<Result<boost::asio::ip::tcp::endpoint>>;

struct AdblockProxy {
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  boost::asio::ip::tcp::endpoint addr;
  std::shared_ptr<const AdblockEngine> engine;
  std::shared_ptr<AdblockStats> stats;
  // Upstream trust and name resolution: by default Debian's public roots (never our own root)
  // and the system resolver; tests give a test CA and their own names.
  std::optional<mitm::UpstreamRoots> trust;
  mitm::Resolver resolve;
  std::size_t threads = 2;  // the proxy's event loops
  // The desktop user, whose browsers the proxy serves (root always is).
  std::vector<uid_t> allowed_uids{};
  // Tests and benchmarks with origins on loopback; the product never sets it.
  bool allow_loopback_upstream = false;
  // Dates the leaves and times the connections; null: the machine's clock.
  std::shared_ptr<const runtime::Clock> clock;

  boost::asio::awaitable<Result<void>> run(runtime::Watch<ProxyStartState> started = runtime::Watch<ProxyStartState>()) &&;
};

// The proxy task: awaits `run` and logs ERROR "MITM proxy error" with the outermost message.
boost::asio::awaitable<void> run_proxy_task(AdblockProxy proxy, runtime::Watch<ProxyStartState> started = runtime::Watch<ProxyStartState>());

}  // namespace corvane::adblock
