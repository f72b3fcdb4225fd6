#pragma once
// Who is at the other end of a TCP connection on this machine. The proxy runs as root and its
// port is reachable by every local account; what it may reach (the machine's own services, the
// network past a firewall rule that holds back one account) must not be lent to them.
#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include "errors/error.hpp"

namespace corvane::mitm {

// The owner (uid) of the socket at `peer` that is connected to our `local` end, asked of the
// kernel (NETLINK_SOCK_DIAG, an exact inet_diag lookup in this network namespace). Fails when
// the peer's socket is not on this machine, when the kernel does not answer, and when that
// socket is no longer open: one its program has closed belongs to nobody (the kernel names
// root for it).
Result<uid_t> local_peer_uid(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local);

}  // namespace corvane::mitm
