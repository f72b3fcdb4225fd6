// Upstream connections: the trust store they are checked against, the resolver, the pool of
// idle ones per loop, and opening a new one (refused destinations included).
#include "mitm/upstream.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "mitm/destination_policy.hpp"
#include "mitm/upstream_tls.hpp"

namespace corvane::mitm {

// ---------------------------------------------------------------------------------------------
// Trust

UpstreamRoots UpstreamRoots::public_roots(X509* exclude, const std::filesystem::path& dir) {
  // Reads each regular ".crt" file in dir as a single PEM certificate and skips files that do not
  // parse. Because the error_code overloads report failures instead of throwing, a missing or
  // unreadable directory gives an empty store.
  UpstreamRoots store;
  // The DER encoding of exclude, compared byte for byte below; it is empty when no certificate is
  // excluded or when encoding fails.
  const std::vector<unsigned char> exclude_der = [&] {
    std::vector<unsigned char> der;
    if (!exclude) return der;
    const int n = i2d_X509(exclude, nullptr);
    if (n <= 0) return der;
    der.resize(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(exclude, &p);
    return der;
  }();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".crt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), {});
    auto cert = parse_certificate_pem(pem);
    if (!cert) continue;
    if (exclude) {
      const int n = i2d_X509(cert->get(), nullptr);
      std::vector<unsigned char> der(static_cast<std::size_t>(std::max(n, 0)));
      unsigned char* p = der.data();
      if (n > 0) i2d_X509(cert->get(), &p);
      if (der == exclude_der) continue;
      // A certificate reissued with the same public key as exclude is skipped too, even when its
      // bytes differ.
      if (EVP_PKEY_eq(X509_get0_pubkey(cert->get()), X509_get0_pubkey(exclude)) == 1) continue;
    }
    store.roots.emplace_back(cert->release(), X509Free{});
  }
  // Clears errors left in OpenSSL's queue by parse failures, so that a later OpenSSL call does not
  // report them as its own.
  ERR_clear_error();
  return store;
}

// Takes every certificate in the file in order and stops at the first block that does not parse;
// an unreadable file gives an empty store.
UpstreamRoots UpstreamRoots::from_pem_file(const std::string& path) {
  UpstreamRoots store;
  std::ifstream in(path, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) store.roots.emplace_back(x, X509Free{});
  ERR_clear_error();
  return store;
}

Resolver system_resolver() {
  return [](std::string host, std::uint16_t port) -> asio::awaitable<Result<std::vector<tcp::endpoint>>> {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    const std::string service = std::to_string(port);
    auto [ec, results] = co_await resolver.async_resolve(host, service, tuple_awaitable);
    // A failed lookup becomes a network error carrying the system's message; on success every
    // endpoint is kept, in the resolver's order.
    if (ec) co_return std::unexpected(Error(Error::Code::network, ec.message()));
    std::vector<tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    co_return out;
  };
}

// ---------------------------------------------------------------------------------------------
// The pool

bool looks_open(Upstream& up) {
  char probe;
  // Peeks at one byte without blocking and without consuming it: EAGAIN means the socket is still
  // open with nothing pending, 0 means the server closed it, and any byte means unrequested data;
  // only the first case counts as open.
  const ssize_t n = ::recv(up.socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string pool_key(const Destination& d) {
  // For example, TLS to example.com port 443 gives "s:example.com:443", and plain HTTP to the same
  // place gives "p:example.com:443", so the two kinds are never mixed.
  return (d.tls ? "s:" : "p:") + d.host + ":" + std::to_string(d.port);
}

std::string host_port_key(const Target& t) { return t.host + ":" + std::to_string(t.port); }

// Tries connections newest first, from the back of the list. A connection that is stale or no
// longer open is dropped from the pool for good, so one call may empty the list and still return
// null.
std::unique_ptr<Upstream> ProxyServer::Impl::take_pooled(Loop& loop, const std::string& key) {
  std::lock_guard lk(loop.pool_mutex);
  auto it = loop.pool.find(key);
  if (it == loop.pool.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    auto up = std::move(list.back());
    list.pop_back();
    if (Clock::now() - up->idle_since > UPSTREAM_IDLE_REUSE) continue;
    if (!looks_open(*up)) continue;
    return up;
  }
  return nullptr;
}

// Whether take_pooled may find one (an entry too old to be taken does not count).
bool ProxyServer::Impl::has_pooled(Loop& loop, const std::string& key) {
  // Neither removes nor probes anything, so a connection the server has closed still counts here,
  // even though take_pooled would drop it.
  std::lock_guard lk(loop.pool_mutex);
  const auto it = loop.pool.find(key);
  if (it == loop.pool.end()) return false;
  const auto now = Clock::now();
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const auto& up) { return now - up->idle_since <= UPSTREAM_IDLE_REUSE; });
}

// `up->idle_since` is when its last exchange ended.
void ProxyServer::Impl::give_back(Loop& loop, const std::string& key, std::unique_ptr<Upstream> up) {
  // While the server is stopping, or when the socket is closed, the connection is not pooled and
  // is destroyed with up.
  if (stopping || !up->socket.is_open()) return;
  up->release_buffers();
  std::lock_guard lk(loop.pool_mutex);
  auto& list = loop.pool[key];
  // A full list drops its oldest entry at the front, so the back always holds the connection given
  // back most recently.
  if (list.size() >= options.pool_per_host) list.erase(list.begin());
  list.push_back(std::move(up));
}

// ---------------------------------------------------------------------------------------------
// Connecting

namespace {

Error connection_closed() { return Error(Error::Code::cancelled, "connection closed"); }

}  // namespace

// A loop is refused as invalid input, a local destination as out of the network's reach; both
// are marked refused, which no other connection failure is.
bool refused_as_loop(const Error& e) { return e.refused() && e.is(Error::Code::invalid_input); }
bool refused_as_local(const Error& e) { return e.refused() && e.is(Error::Code::network); }

asio::awaitable<Result<std::vector<tcp::endpoint>>> destination_addresses(Session& s, const Target& t) {
  Impl& server = *s.server;
  // Reuses the session's stored address list when it is for the same host:port, without resolving
  // or checking refusals again.
  if (!s.resolved.empty() && s.resolved_key == host_port_key(t)) co_return s.resolved;
  auto resolved = co_await server.options.resolve(t.host, t.port);
  if (!resolved)
    co_return std::unexpected(resolved.error().wrap("cannot resolve " + t.host, Error::Code::network));
  // An empty answer is a failure, so every caller gets at least one address to connect to.
  if (resolved->empty()) co_return std::unexpected(Error(Error::Code::network, "no address for " + t.host));
  // One refused address refuses the name: it must not depend on which address is tried first.
  for (const auto& ep : *resolved) {
    switch (refuse_destination(ep, server.local, server.options.allow_loopback_upstream)) {
      case Refusal::none: break;
      case Refusal::own_port:
        co_return std::unexpected(
            Error(Error::Code::invalid_input, "request addressed to the proxy itself").mark_refused());
      case Refusal::local:
        co_return std::unexpected(
            Error(Error::Code::network, "destination on this machine or its link").mark_refused());
    }
  }
  co_return std::move(*resolved);
}

asio::awaitable<Connected> connect_upstream(Session& s, const Target& t, tcp::socket** slot) {
  Impl& server = *s.server;
  // watched points at the socket being connected while the connect or handshake is in progress, so
  // the session can close it to cancel; it is reset to null as soon as each step ends.
  tcp::socket*& watched = slot ? *slot : s.upstream;
  auto resolved = co_await destination_addresses(s, t);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  if (s.closed) co_return std::unexpected(connection_closed());
  auto up = std::make_unique<Upstream>(s.strand);
  watched = &up->socket;
  // Only the session's own upstream is under the connect time-out here; an early connection passes
  // a slot and is not.
  if (!slot) s.arm(server.options.connect_timeout);
  auto [ec, ep] = co_await asio::async_connect(up->socket, *resolved, tuple_awaitable);
  watched = nullptr;
  // Closing the session during the connect also fails the connection, even when async_connect
  // succeeded.
  if (ec || s.closed)
    co_return std::unexpected(Error(Error::Code::network, "cannot connect to " + t.host + ":" +
                                                              std::to_string(t.port) + ": " + ec.message()));
  // Failures of these socket options are ignored, because ec is overwritten and never checked.
  up->socket.set_option(tcp::no_delay(true), ec);
  up->socket.non_blocking(true, ec);
  if (!t.tls) co_return up;

  up->tls = std::make_unique<TlsStream>(up->socket, server.client_tls.native_handle(), TlsStream::Role::client);
  SSL* ssl_handle = up->tls->native_handle();
  // Must precede the handshake, since it sets both the SNI and the name the certificate is
  // verified against.
  expect_server_name(ssl_handle, t.host);
  watched = &up->socket;
  if (!slot) s.arm(server.options.connect_timeout);
  const error_code hec = co_await up->tls->co_handshake();
  watched = nullptr;
  // A close during the handshake is reported as a closed connection, not as a TLS failure.
  if (s.closed) co_return std::unexpected(connection_closed());
  if (hec) co_return std::unexpected(Error(Error::Code::network, upstream_tls_failure(ssl_handle, hec)));
  co_return up;
}

namespace {

// Holding the session and the Early record by shared_ptr keeps both alive until the connect ends,
// even after the session drops its early record.
asio::awaitable<void> connect_early(std::shared_ptr<Session> s, std::shared_ptr<Session::Early> e, Target t) {
  e->result = co_await connect_upstream(*s, t, &e->socket);
  e->done = true;
  // Cancelling the timer wakes take_early if it is waiting.
  e->ready.cancel();
}

}  // namespace

void start_early(Session& s, const Target& t, std::string key) {
  auto early = std::make_shared<Session::Early>(s.strand);
  early->key = std::move(key);
  s.early = early;
  // Runs on the session's strand, so the coroutine shares the session's state without data races.
  asio::co_spawn(s.strand, connect_early(s.shared_from_this(), early, t), asio::detached);
}

asio::awaitable<Connected> take_early(Session& s) {
  const std::shared_ptr<Session::Early> e = s.early;
  s.arm(s.server->options.connect_timeout);
  while (!e->done && !s.closed) {
    // The timer never expires on its own; only a cancel from connect_early, or the wait ending
    // some other way, brings the loop back to check done and closed again.
    e->ready.expires_at(Clock::time_point::max());
    co_await e->ready.async_wait(tuple_awaitable);
  }
  s.early.reset();
  // The session closed before the early connection finished; its result is left behind and dropped
  // along with e.
  if (!e->done) co_return std::unexpected(connection_closed());
  co_return std::move(e->result);
}

}  // namespace corvane::mitm
