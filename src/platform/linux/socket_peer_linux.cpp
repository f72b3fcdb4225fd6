#include "platform/socket_peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "errors/os_error.hpp"
#include "platform/ip_address.hpp"
#include "platform/unique_fd.hpp"

namespace corvane::platform {

Result<uid_t> unix_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(Error::from_errno(errno, "SO_PEERCRED"));
  return cred.uid;
}

namespace {

// The connection's addresses in the request's form; a v4-mapped IPv6 address is the IPv4
// socket it stands for.
bool put_address(const boost::asio::ip::address& a, __be32 (&out)[4], int& family) {
  if (const auto plain = unmapped(a); plain.is_v4()) {
    const auto bytes = plain.to_v4().to_bytes();
    if (family == AF_INET6) return false;
    family = AF_INET;
    std::memcpy(&out[0], bytes.data(), bytes.size());
    return true;
  }
  if (family == AF_INET) return false;
  family = AF_INET6;
  const auto bytes = a.to_v6().to_bytes();
  std::memcpy(out, bytes.data(), bytes.size());
  return true;
}

Error errno_error(const char* what, int err) {
  return Error(Error::Code::io, std::string(what) + ": " + errors::os_error_description(err)).with_errno(err);
}

Error diag_error(const char* what) { return Error(Error::Code::protocol, what); }

}  // namespace

Result<uid_t> tcp_peer_uid(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& local) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  int family = AF_UNSPEC;
  // The peer's socket: its own (source) end is our peer, its destination our local end.
  if (!put_address(peer.address(), request.body.id.idiag_src, family) ||
      !put_address(local.address(), request.body.id.idiag_dst, family))
    return std::unexpected(Error(Error::Code::invalid_input, "mixed address families"));
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  // The kernel looks one socket up by its addresses whatever this says; the state is checked
  // on the answer below.
  request.body.idiag_states = (1U << TCP_ESTABLISHED) | (1U << TCP_SYN_RECV);
  request.body.id.idiag_sport = htons(peer.port());
  request.body.id.idiag_dport = htons(local.port());
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::unexpected(errno_error("sock_diag socket", errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do sent = ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) return std::unexpected(errno_error("sock_diag request", errno));

  // The kernel answers while it takes the request: the reply is there at once.
  alignas(nlmsghdr) std::array<char, 8192> reply;
  ssize_t n;
  do n = ::recv(fd.get(), reply.data(), reply.size(), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno_error("sock_diag reply", errno));
  const auto* h = reinterpret_cast<const nlmsghdr*>(reply.data());
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return std::unexpected(diag_error("sock_diag: short reply"));
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::unexpected(diag_error("sock_diag: short error"));
    return std::unexpected(errno_error("sock_diag lookup", -e->error));
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::unexpected(diag_error("sock_diag: unexpected reply"));
  const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The kernel matched the four-tuple exactly; check it said so.
  if (msg->id.idiag_sport != request.body.id.idiag_sport || msg->id.idiag_dport != request.body.id.idiag_dport)
    return std::unexpected(diag_error("sock_diag: another socket"));
  // A socket its program has closed (orphaned while its FIN is under way, or in time-wait) has
  // no file and so no owner: the kernel reports root for it. A client may send its request and
  // close before the connection is accepted, so only a socket still open stands for an account.
  const bool open = msg->idiag_state == TCP_ESTABLISHED || msg->idiag_state == TCP_SYN_RECV;
  if (!open || msg->idiag_inode == 0)
    return std::unexpected(Error(Error::Code::auth, "the peer's socket is closed (state " +
                                                        std::to_string(msg->idiag_state) + "): its owner is unknown"));
  return static_cast<uid_t>(msg->idiag_uid);
}

}  // namespace corvane::platform
