#include "latency/latency.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

#include "http/async.hpp"
#include "json/strict.hpp"
#include "runtime/runtime.hpp"

namespace corvane::latency {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::optional<std::uint16_t> tcp_port(std::int32_t port) {
  if (port < 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

namespace {

// What a name look-up hands back, and whether its prober still waits for it. The look-up runs
// on the blocking pool and may outlast its prober (a resolver that never answers keeps
// getaddrinfo busy for its own retries, far past the probe's time-out); it then finds
// `abandoned` set and leaves the prober's executor alone, which may be gone by then. The
// executor is held here, not by the look-up: a copy destroyed on the pool's thread after the
// prober's io_context is gone would reach into its freed strand service. The prober lets go of
// it when it abandons the look-up, on its own thread, while its io_context still stands.
struct PendingLookup {
  std::mutex mutex;
  bool abandoned = false;
  std::optional<asio::any_io_executor> prober;
  std::optional<std::vector<asio::ip::address>> addresses;

  void abandon() {
    std::optional<asio::any_io_executor> gone;
    {
      std::lock_guard lock(mutex);
      abandoned = true;
      gone.swap(prober);
    }
  }
};

struct AbandonLookup {
  std::shared_ptr<PendingLookup> pending;
  ~AbandonLookup() { pending->abandon(); }
};

// The addresses of `host`, or none once `deadline` has passed without them. The wait ends at the
// deadline whatever the look-up does.
asio::awaitable<std::vector<asio::ip::address>> resolve_until(std::string host, Resolve resolve,
                                                              std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingLookup>();
  pending->prober = ex;
  AbandonLookup abandon{pending};
  auto wake = std::make_shared<asio::steady_timer>(ex, deadline);
  std::weak_ptr<asio::steady_timer> weak_wake = wake;
  std::string name = host;
  Resolve look_up = resolve;
  auto lookup = [pending, weak_wake, name, look_up]() {
    std::vector<asio::ip::address> found;
    try {
      found = look_up(name);
    } catch (...) {
      found.clear();  // an address that cannot be resolved: no answer
    }
    std::lock_guard lock(pending->mutex);
    if (pending->abandoned) return;
    pending->addresses = std::move(found);
    asio::post(*pending->prober, [weak_wake] {
      if (auto w = weak_wake.lock()) w->cancel();
    });
  };
  asio::post(runtime::blocking_pool(), std::move(lookup));
  boost::system::error_code ec;
  co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  pending->abandon();
  std::vector<asio::ip::address> out;
  {
    std::lock_guard lock(pending->mutex);
    if (pending->addresses) out = std::move(*pending->addresses);
  }
  co_return out;
}

asio::awaitable<bool> connect_any(tcp::socket& sock, std::vector<tcp::endpoint> endpoints) {
  boost::system::error_code ec;
  co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<std::vector<state::ServerLatency>> ping_on_strand(std::vector<state::RelayServer> servers,
                                                                 std::chrono::milliseconds timeout, Resolve resolve) {
  auto strand = co_await asio::this_coro::executor;
  const std::size_t n = servers.size();
  auto results = std::make_shared<std::vector<std::optional<std::uint64_t>>>(n);
  auto remaining = std::make_shared<std::size_t>(n);
  auto all_done = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(strand, measure_latency(servers[i].public_ip, servers[i].wireguard_port, timeout, resolve),
                   [results, remaining, all_done, i](std::exception_ptr e, std::optional<std::uint64_t> ms) {
                     // A probe that ended abnormally is left out like one that got no answer.
                     if (!e) (*results)[i] = ms;
                     if (--*remaining == 0) all_done->cancel();
                   });
  }
  if (n > 0) {
    boost::system::error_code ec;
    co_await all_done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  std::vector<state::ServerLatency> out;
  for (std::size_t i = 0; i < n; ++i) {
    if ((*results)[i]) out.push_back({servers[i].id, *(*results)[i]});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const state::ServerLatency& a, const state::ServerLatency& b) { return a.latency_ms < b.latency_ms; });
  co_return out;
}

}  // namespace

std::vector<asio::ip::address> system_resolve(const std::string& host) {
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, "", ec);
  std::vector<asio::ip::address> out;
  if (ec) return out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  return out;
}

asio::awaitable<std::optional<std::uint64_t>> measure_latency(std::string address, std::int32_t port,
                                                              std::chrono::milliseconds timeout, Resolve resolve) {
  auto p = tcp_port(port);
  if (!p) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (!ec) {
    endpoints.emplace_back(ip, *p);
  } else {
    auto addresses = co_await resolve_until(address, std::move(resolve), deadline);
    for (const auto& a : addresses) endpoints.emplace_back(a, *p);
    if (endpoints.empty()) co_return std::nullopt;
  }
  tcp::socket sock(ex);
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (connect_any(sock, std::move(endpoints)) || timer.async_wait(asio::use_awaitable));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  boost::system::error_code ignored;
  sock.close(ignored);
  if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::nullopt;
  // steady_clock never runs backwards, and whole milliseconds of a 3-second wait fit easily.
  co_return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

asio::awaitable<std::vector<state::ServerLatency>> ping_all_servers(std::vector<state::RelayServer> servers,
                                                                   std::chrono::milliseconds timeout, Resolve resolve) {
  // The probes and their bookkeeping share one strand, so the count of finished probes needs no
  // lock on a multi-threaded runtime; the connects themselves still run side by side.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto out = co_await asio::co_spawn(strand, ping_on_strand(std::move(servers), timeout, std::move(resolve)), asio::use_awaitable);
  co_return out;
}

std::optional<UserLocation> parse_location(std::string_view body, std::string_view lat_key, std::string_view lon_key,
                                           std::string_view city_key, std::string_view country_key) {
  auto node = json::parse_strict(body);
  if (!node) return std::nullopt;
  auto member = [&](std::string_view key) -> const json::Node* {
    const auto* obj = node->object();
    if (!obj) return nullptr;
    const json::Node* found = nullptr;
    for (const auto& m : *obj) {
      if (m.key == key) found = &m.value;
    }
    return found;
  };
  auto number = [&](std::string_view key) -> double {
    const auto* v = member(key);
    if (!v) return 0;
    if (auto* d = std::get_if<double>(&v->v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v->v)) return static_cast<double>(*i);
    if (auto* u = std::get_if<std::uint64_t>(&v->v)) return static_cast<double>(*u);
    return 0;
  };
  auto text = [&](std::string_view key, const char* def) -> std::string {
    const auto* v = member(key);
    return v && v->string() ? *v->string() : std::string(def);
  };
  return UserLocation{number(lat_key), number(lon_key), text(city_key, "Unknown"), text(country_key, "??")};
}

namespace {

std::string join(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

// The body of a 2xx reply read whole, or none.
asio::awaitable<std::optional<std::string>> fetch(const http::Client& client, std::string url) {
  http::Request req;
  req.url = std::move(url);
  auto r = co_await http::async_perform(client, std::move(req));
  if (!r || r->status < 200 || r->status > 299) co_return std::nullopt;
  co_return std::move(r->body);
}

}  // namespace

asio::awaitable<Result<UserLocation>> get_user_location(const http::Client& client, std::string primary_url,
                                                        std::string fallback_url) {
  std::string first = join(primary_url, "/json/?fields=lat,lon,city,countryCode");
  auto body = co_await fetch(client, std::move(first));
  if (body) {
    if (auto loc = parse_location(*body, "lat", "lon", "city", "countryCode")) co_return *loc;
  }
  std::string second = join(fallback_url, "/json/");
  body = co_await fetch(client, std::move(second));
  if (body) {
    if (auto loc = parse_location(*body, "latitude", "longitude", "city", "country_code")) co_return *loc;
  }
  co_return std::unexpected(Error(Error::Code::network, "Failed to get user location from all providers"));
}

}  // namespace corvane::latency
