#pragma once
// Who is at the other end of a connection on this machine, asked of the kernel.
#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include "errors/error.hpp"

namespace corvane::platform {

// The user id of the process that connected the Unix stream socket `fd` (its credentials when it
// connected): SO_PEERCRED on Linux, getpeereid on macOS.
Result<uid_t> unix_peer_uid(int fd);

// The owner (uid) of the socket at `peer` that is connected to our `local` end, both on this
// machine: on Linux NETLINK_SOCK_DIAG, an exact inet_diag lookup in this network namespace.
// Fails when the peer's socket is not on this machine or the kernel does not answer.
Result<uid_t> tcp_peer_uid(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local);

}  // namespace corvane::platform
