#include "platform/socket_peer.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace corvane::platform {

Result<uid_t> unix_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(Error::from_errno(errno, "SO_PEERCRED"));
  return cred.uid;
}

}  // namespace corvane::platform
