/*
 * Answers the peer-owner question by passing both endpoints straight to the platform's
 * tcp_peer_uid.
 */
#include "mitm/peer_credentials.hpp"

#include "platform/socket_peer.hpp"

namespace corvane::mitm {

Result<uid_t> local_peer_uid(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local) {
  return platform::tcp_peer_uid(peer, local);
}

}  // namespace corvane::mitm
