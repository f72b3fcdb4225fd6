#include "desktop/url_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include "desktop/deep_link.hpp"
#include "log/log.hpp"
#include "platform/socket_peer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::desktop {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

std::string url_socket_path(std::string_view runtime_dir) {
  std::string p(runtime_dir);
  if (!p.empty() && p.back() != '/') p += '/';
  return p + "corvane-url.sock";
}

bool peer_may_forward(uid_t peer_uid, uid_t owner_uid) { return peer_uid == owner_uid || peer_uid == 0; }

namespace {

Error errno_error(const std::string& what) { return Error::from_errno(errno, what); }

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// True when something accepts connections at `path`.
bool someone_listens(const std::string& path) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

struct UrlSocketServer::Impl : std::enable_shared_from_this<UrlSocketServer::Impl> {
  Impl(asio::any_io_executor ex, std::string p, uid_t owner, OnUrl cb)
      : acceptor(ex), path(std::move(p)), owner_uid(owner), on_url(std::move(cb)) {}

  local::acceptor acceptor;
  std::string path;
  uid_t owner_uid;
  OnUrl on_url;
  // Connections being served. Every one holds a descriptor of the root process for up to
  // MESSAGE_DEADLINE, so their number is capped: a flood must not starve the rest of it.
  std::atomic<std::size_t> serving{0};

  // Out of descriptors (or kernel memory) the pending connection stays queued and the listener
  // stays readable: accepting again at once would spin. Wait, longer each time, until it works.
  static bool out_of_resources(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    std::chrono::milliseconds pause = ACCEPT_BACKOFF_MIN;
    for (;;) {
      boost::system::error_code ec;
      local::socket peer = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        if (!out_of_resources(ec)) continue;
        if (pause == ACCEPT_BACKOFF_MIN)
          CLOG_WARN("desktop", "Cannot accept on the URL socket; waiting", {"error", ec.message()});
        asio::steady_timer wait(acceptor.get_executor(), pause);
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor.is_open()) co_return;
        pause = std::min(pause * 2, ACCEPT_BACKOFF_MAX);
        continue;
      }
      pause = ACCEPT_BACKOFF_MIN;
      if (serving.load() >= MAX_URL_SOCKET_CONNECTIONS) {
        // Told so at once (the reply fits in the socket's buffer), then closed.
        (void)!::send(peer.native_handle(), "busy\n", 5, MSG_DONTWAIT | MSG_NOSIGNAL);
        continue;
      }
      serving.fetch_add(1);
      // Its own strand: serving races the read against a deadline (runtime::on_strand).
      asio::co_spawn(asio::make_strand(acceptor.get_executor()), self->serve(std::move(peer)), asio::detached);
    }
  }

  asio::awaitable<void> serve(local::socket peer) {
    // A connection being served keeps the server's state alive after the listener has closed.
    auto self = shared_from_this();
    struct Release {
      std::atomic<std::size_t>& n;
      ~Release() { n.fetch_sub(1); }
    } release{serving};
    co_await serve_one(peer);
  }

  asio::awaitable<void> serve_one(local::socket& peer) {
    using namespace asio::experimental::awaitable_operators;
    const auto peer_uid = platform::unix_peer_uid(peer.native_handle());
    if (!peer_uid || !peer_may_forward(*peer_uid, owner_uid)) {
      CLOG_WARN("desktop", "Refused a forwarded URL", {"peer_uid", peer_uid.value_or(0)});
      co_return;
    }
    // Read to end of stream, one byte past the cap to see an oversized message.
    std::string buf(MAX_FORWARDED_URL_BYTES + 1, '\0');
    boost::system::error_code ec;
    asio::steady_timer timer(peer.get_executor(), MESSAGE_DEADLINE);
    auto result = co_await (
        asio::async_read(peer, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec)) ||
        timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) {
      CLOG_WARN("desktop", "A forwarded URL did not arrive in time");
      co_return;
    }
    const std::size_t n = std::get<0>(result);
    if (ec && ec != asio::error::eof) co_return;
    boost::system::error_code ignore;
    if (n > MAX_FORWARDED_URL_BYTES) {
      CLOG_WARN("desktop", "Dropped an oversized forwarded URL", {"limit_bytes", MAX_FORWARDED_URL_BYTES});
      co_await asio::async_write(peer, asio::buffer("too large\n", 10),
                                 asio::redirect_error(asio::use_awaitable, ignore));
      co_return;
    }
    buf.resize(n);
    while (!buf.empty() && (buf.back() == '\n' || buf.back() == '\r')) buf.pop_back();
    // Only links of the application's scheme come this way; an empty message asks the running
    // instance to show itself.
    if (!buf.empty() && !is_deep_link(buf)) {
      CLOG_WARN("desktop", "Refused a forwarded text that is not a corvane: link");
      co_await asio::async_write(peer, asio::buffer("not a corvane: link\n", 20),
                                 asio::redirect_error(asio::use_awaitable, ignore));
      co_return;
    }
    co_await asio::async_write(peer, asio::buffer("ok\n", 3), asio::redirect_error(asio::use_awaitable, ignore));
    on_url(std::move(buf));
  }
};

UrlSocketServer::UrlSocketServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

UrlSocketServer::~UrlSocketServer() {
  if (!impl_) return;
  // The acceptor belongs to the executor's threads; close it there.
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  ::unlink(impl_->path.c_str());
}

const std::string& UrlSocketServer::path() const { return impl_->path; }

Result<std::unique_ptr<UrlSocketServer>> UrlSocketServer::start(asio::any_io_executor executor, std::string path,
                                                                uid_t owner_uid, gid_t owner_gid, OnUrl on_url) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) {
    return std::unexpected(Error(Error::Code::invalid_input, "socket path too long: " + path));
  }

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket of ours (or the desktop user's) left by an earlier process is replaced;
    // anything else at that name — a link, a file — is not ours to remove.
    if (!S_ISSOCK(st.st_mode) || (st.st_uid != owner_uid && st.st_uid != 0))
      return std::unexpected(Error(Error::Code::other, "refusing to replace " + path + ": not a stale socket of ours"));
    if (someone_listens(path)) return std::unexpected(Error(Error::Code::other, "another instance listens on " + path));
    if (::unlink(path.c_str()) != 0) return std::unexpected(errno_error("unlink stale socket"));
  } else if (errno != ENOENT) {
    return std::unexpected(errno_error("lstat"));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_error("socket"));
  // The socket file takes the socket's mode at bind time: 0600 from the start, no window in
  // which another user could connect.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto e = errno_error("bind");
    ::close(fd);
    return std::unexpected(e);
  }
  // lchown never follows a link; chmod again through the name would.
  if (::lchown(path.c_str(), owner_uid, owner_gid) != 0 || ::listen(fd, 16) != 0) {
    auto e = errno_error("chown/listen");
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(e);
  }
  auto impl = std::make_shared<Impl>(executor, path, owner_uid, std::move(on_url));
  boost::system::error_code ec;
  impl->acceptor.assign(local(), fd, ec);
  if (ec) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(Error(Error::Code::io, "assign: " + ec.message()));
  }
  asio::co_spawn(executor, impl->accept_loop(), asio::detached);
  return std::unique_ptr<UrlSocketServer>(new UrlSocketServer(std::move(impl)));
}

namespace {

constexpr std::string_view kBusy = "busy\n";

Error no_answer() { return Error(Error::Code::network, "no answer from the running instance"); }

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// One attempt: the instance's reply ("ok\n", "busy\n", …) or why there was none.
Result<std::string> forward_once(const sockaddr_un& addr, const std::string& path, std::string_view message,
                                 std::chrono::steady_clock::time_point deadline) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno_error("socket"));
  auto fail = [&](Error e) -> Result<std::string> {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  // A full queue of pending connections answers EAGAIN: try again until the deadline.
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    if (errno != EAGAIN || remaining_ms(deadline) == 0) return fail(errno_error("connect " + path));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::size_t off = 0;
  while (off < message.size()) {
    ssize_t n = ::send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // Turned away at once: the reply is still there to read.
    if (errno == EPIPE || errno == ECONNRESET) break;
    if (errno != EAGAIN) return fail(errno_error("send"));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) == 0) return fail(no_answer());
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[32];
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r == 0) return fail(no_answer());
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("poll"));
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > 64) break;
  }
  ::close(fd);
  return reply;
}

}  // namespace

Result<void> forward_url(const std::string& path, std::string_view url, std::chrono::milliseconds timeout) {
  if (url.size() > MAX_FORWARDED_URL_BYTES) return std::unexpected(Error(Error::Code::invalid_input, "URL too long"));
  sockaddr_un addr;
  if (!fill_address(path, addr)) return std::unexpected(Error(Error::Code::invalid_input, "socket path too long"));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto reply = forward_once(addr, path, url, deadline);
    if (!reply) return std::unexpected(reply.error());
    if (*reply == "ok\n") return {};
    // The instance serves a few senders at a time; a busy one is asked again shortly.
    if (*reply != kBusy || remaining_ms(deadline) == 0)
      return std::unexpected(
          Error(Error::Code::other, reply->empty() ? "refused by the running instance" : "refused: " + *reply));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace corvane::desktop
