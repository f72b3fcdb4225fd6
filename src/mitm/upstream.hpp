#pragma once
// Connections upstream, private to src/mitm: the addresses a destination may be reached at,
// opening a connection (TCP, then TLS for https) and the early connection of an intercepted
// tunnel. The pool itself is ProxyServer::Impl's (take_pooled, has_pooled, give_back).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mitm/server.hpp"

namespace corvane::mitm {

// A pooled connection idle longer than this is not taken again (the server may have dropped it).
constexpr auto UPSTREAM_IDLE_REUSE = std::chrono::seconds(30);

// Closed by the server meanwhile (or sending unasked bytes): not usable.
bool looks_open(Upstream& up);

std::string pool_key(const Destination& d);
std::string host_port_key(const Target& t);

// The destination refused: the proxy's own port (a request loop), or this machine or its link.
bool refused_as_loop(const Error& e);
bool refused_as_local(const Error& e);

// The addresses of `t`, every one of them a destination the proxy may connect to.
asio::awaitable<Result<std::vector<tcp::endpoint>>> destination_addresses(Session& s, const Target& t);

// `slot`: where the socket being connected is shown for the session to close; none: the
// session's own upstream, under the connect time-out (an early connection is bounded by the
// time-outs of whatever the session waits for meanwhile, and by the connect time-out once a
// request waits for it).
asio::awaitable<Connected> connect_upstream(Session& s, const Target& t, tcp::socket** slot = nullptr);

// Starts the early connection of an intercepted tunnel to `t` on the session's strand.
void start_early(Session& s, const Target& t, std::string key);
// The early connection, once it is done; the session waits for it under the connect time-out.
asio::awaitable<Connected> take_early(Session& s);

}  // namespace corvane::mitm
