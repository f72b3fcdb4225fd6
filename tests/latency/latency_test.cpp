/*
 * Tests the relay latency probe and the geolocation look-up. `tcp_port` is checked for its
 * accepted range. `measure_latency` is run against loopback ports that answer, that are closed and
 * that never finish the handshake, and `ping_all_servers` is checked to drop servers that fail and
 * to run its probes at the same time. A resolver that blocks on a condition variable stands in for
 * a name server that never answers, and the test releases it afterwards. `get_user_location` is
 * driven through a standin backend whose injected faults move the look-up from the primary
 * provider to the fallback and then to an error.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "latency/latency.hpp"
#include "standin_backend/backend.hpp"
#include "supabase/support.hpp"
#include "support/eventually.hpp"

using namespace corvane;
using corvane::testing::run_sync;
using standin::Fault;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Dereferences the parsed id without a check, so every id passed in must be a well-formed UUID
// literal.
state::RelayServer server(const char* id, std::string ip, std::int32_t port) {
  state::RelayServer s;
  s.id = *json::Uuid::parse(id);
  s.public_ip = std::move(ip);
  s.wireguard_port = port;
  return s;
}

// A loopback listener that accepts connections into its queue (nobody calls accept()).
struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Binding to port 0 lets the kernel pick a free port, which `port()` reads back. Nothing ever
  // accepts, so each connect that completes stays in the queue.
  explicit Listener(int backlog = 16) {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(backlog);
  }
  std::int32_t port() const { return acceptor.local_endpoint().port(); }
};

// A port where the handshake never completes: a listener whose accept queue is full drops
// further SYNs, so the connect just waits.
struct BlackholePort {
  // A backlog of 0 gives the smallest accept queue, so the four filler connects below are enough
  // to fill it.
  Listener l{0};
  std::vector<int> fillers;
  BlackholePort() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(l.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The sockets are non-blocking, so `connect` returns at once and its result is ignored. The
    // descriptors are kept open so that the queue stays full until the destructor.
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(fd);
    }
    // Polls until the queue reports full. If it never does, the failure is recorded but the object
    // is still built, and later time-out checks may then be meaningless.
    if (!corvane::testing::eventually([&] { return queue_full(); })) ADD_FAILURE() << "the accept queue never filled";
  }
  // On Linux a listening socket reports its accept queue's length and limit in tcpi_unacked and
  // tcpi_sacked; SYNs are dropped once the length passes the limit.
  bool queue_full() {
    tcp_info info{};
    socklen_t len = sizeof info;
    // A failed `getsockopt` counts as not full, so `eventually` keeps polling.
    if (::getsockopt(l.acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return info.tcpi_unacked > info.tcpi_sacked;
  }
  ~BlackholePort() {
    // Closing the fillers empties the queue that was holding the port silent.
    for (int fd : fillers) ::close(fd);
  }
  std::int32_t port() const { return l.port(); }
};

// Returns a port whose listener has just been closed, so nothing is listening on it when the probe
// runs.
std::int32_t closed_port() {
  Listener l;
  return l.port();  // closed again when l goes away
}

TEST(TcpPort, StrictRange) {
  EXPECT_EQ(latency::tcp_port(0), 0);
  EXPECT_EQ(latency::tcp_port(51820), 51820);
  EXPECT_EQ(latency::tcp_port(65535), 65535);
  // 65536 is one past the largest port. Together with -1 and `INT32_MIN`, this shows that both
  // ends of the range are rejected rather than wrapped.
  EXPECT_FALSE(latency::tcp_port(65536));
  EXPECT_FALSE(latency::tcp_port(-1));
  EXPECT_FALSE(latency::tcp_port(INT32_MIN));
  EXPECT_FALSE(latency::tcp_port(70000));  // would alias 4464 if cut to 16 bits
}

TEST(MeasureLatency, AnsweredRefusedAndSilent) {
  Listener open;
  // `run_sync` drives the awaitable to completion, and the result holds the round trip in
  // milliseconds.
  auto ms = run_sync(latency::measure_latency("127.0.0.1", open.port()));
  ASSERT_TRUE(ms);
  EXPECT_LT(*ms, 1000u);
  EXPECT_TRUE(run_sync(latency::measure_latency("localhost", open.port()))) << "names are resolved";

  EXPECT_FALSE(run_sync(latency::measure_latency("127.0.0.1", closed_port())));
  EXPECT_FALSE(run_sync(latency::measure_latency("not an address", open.port())));
  // `open.port() + 65536` would land on the open port if it were cut to 16 bits, so a failure here
  // shows the range is checked before any connect.
  EXPECT_FALSE(run_sync(latency::measure_latency("127.0.0.1", open.port() + 65536)));

  BlackholePort hole;
  // A 300 ms time-out must take at least 280 ms, which allows for clock rounding, and well under
  // 1.5 s. That shows the probe gives up at its own time-out and does not wait for the kernel's
  // SYN retries.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_sync(latency::measure_latency("127.0.0.1", hole.port(), std::chrono::milliseconds(300))));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(280));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

TEST(PingAllServers, KeepsAnsweringServersInStableOrderAndRunsProbesTogether) {
  Listener a, b, c;
  BlackholePort hole;
  // The list holds three answering listeners, one closed port, two out-of-range ports (70000 and
  // -1) and, added below, 20 silent ports. Only the three answering servers may come back.
  std::vector<state::RelayServer> servers{
      server("00000000-0000-4000-8000-00000000000a", "127.0.0.1", a.port()),
      server("00000000-0000-4000-8000-0000000000f1", "127.0.0.1", closed_port()),
      server("00000000-0000-4000-8000-00000000000b", "127.0.0.1", b.port()),
      server("00000000-0000-4000-8000-0000000000f2", "127.0.0.1", 70000),
      server("00000000-0000-4000-8000-0000000000f3", "127.0.0.1", -1),
      server("00000000-0000-4000-8000-00000000000c", "127.0.0.1", c.port()),
  };
  // The 20 silent entries share one id and one port, so the result must drop duplicates of a
  // failing server as well.
  for (int i = 0; i < 20; ++i) servers.push_back(server("00000000-0000-4000-8000-0000000000f4", "127.0.0.1", hole.port()));

  auto t0 = std::chrono::steady_clock::now();
  auto got = run_sync(latency::ping_all_servers(servers, std::chrono::milliseconds(400)));
  auto took = std::chrono::steady_clock::now() - t0;
  // 20 silent servers at 400 ms each would take 8 s one after another.
  EXPECT_LT(took, std::chrono::milliseconds(2000));

  std::vector<std::string> ids;
  for (auto& r : got) ids.push_back(r.server_id.to_string());
  // Loopback answers within the same millisecond, so all three tie and keep the list's order.
  ASSERT_EQ(ids.size(), 3u);
  std::vector<std::uint64_t> ms;
  for (auto& r : got) ms.push_back(r.latency_ms);
  EXPECT_TRUE(std::is_sorted(ms.begin(), ms.end()));
  // Order is checked only when all three times are equal. If loopback happened to differ by a
  // millisecond, the sorted check above is the only check of order.
  if (ms[0] == ms[1] && ms[1] == ms[2]) {
    EXPECT_EQ(ids, (std::vector<std::string>{"00000000-0000-4000-8000-00000000000a",
                                             "00000000-0000-4000-8000-00000000000b",
                                             "00000000-0000-4000-8000-00000000000c"}));
  }
  // An empty list returns an empty result and uses the default time-out.
  EXPECT_TRUE(run_sync(latency::ping_all_servers({})).empty());
}

// A name server that never answers keeps the system's look-up busy for its own retries, far past
// the probe's time-out. The probe stops waiting at the time-out: the named server is left out,
// the others are reported, and the ping returns.
TEST(PingAllServers, NameThatNeverResolvesEndsAtTheTimeOut) {
  // The state lives behind a `shared_ptr` captured by value, so it outlives this test while a
  // look-up thread is still blocked in the resolver.
  struct Silent {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    int asked = 0;
  };
  auto silent = std::make_shared<Silent>();
  // Counts the call, wakes any waiter, then blocks until the test sets `released` or 8 s pass.
  latency::Resolve never_answers = [silent](const std::string& host) -> std::vector<asio::ip::address> {
    std::unique_lock lock(silent->mutex);
    ++silent->asked;
    silent->released_cv.notify_all();
    // Bounded only so that a probe that waits for it shows up as a late reply, not a hung test.
    silent->released_cv.wait_for(lock, std::chrono::seconds(8), [&] { return silent->released; });
    // Only `relay.example` resolves, and only after the release, which comes after the probe has
    // already timed out.
    if (host == "relay.example") return {asio::ip::make_address("127.0.0.1")};
    return {};
  };
  Listener a;
  std::vector<state::RelayServer> servers{
      server("00000000-0000-4000-8000-00000000000a", "127.0.0.1", a.port()),
      server("00000000-0000-4000-8000-0000000000f1", "relay.example", a.port()),
  };
  auto t0 = std::chrono::steady_clock::now();
  auto got = run_sync(latency::ping_all_servers(servers, std::chrono::milliseconds(300), never_answers));
  auto took = std::chrono::steady_clock::now() - t0;
  {
    // The flag is set under the mutex and `notify_all` follows, so the blocked resolver thread
    // wakes and returns at once.
    std::lock_guard lock(silent->mutex);
    EXPECT_EQ(silent->asked, 1) << "the name was looked up";
    silent->released = true;
  }
  silent->released_cv.notify_all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].server_id.to_string(), "00000000-0000-4000-8000-00000000000a");
  // 4 s is below the resolver's 8 s wait, so a probe that waited for the look-up would fail here.
  EXPECT_LT(took, std::chrono::seconds(4)) << "the probe waited for the look-up past its time-out";

  // The same name resolved in time is probed.
  latency::Resolve answers = [](const std::string&) -> std::vector<asio::ip::address> {
    return {asio::ip::make_address("127.0.0.1")};
  };
  EXPECT_TRUE(run_sync(latency::measure_latency("relay.example", a.port(), std::chrono::seconds(3), answers)));
}

// ---- Geolocation ----

class GeoTest : public ::testing::Test {
 protected:
  // Both providers point at the same standin backend. The fallback is reached under the
  // `/fallback/` prefix.
  void SetUp() override { ASSERT_TRUE(backend.start()); }
  corvane::Result<latency::UserLocation> locate() {
    return run_sync(latency::get_user_location(client, backend.base_url(), backend.base_url() + "/fallback/"));
  }
  standin::StandinBackend backend;
  // Both client durations are 2 s. The hang case below depends on one of them ending the primary
  // request.
  http::Client client{http::Client::Options{std::chrono::seconds(2), std::chrono::seconds(2)}};
};

TEST_F(GeoTest, PrimaryAnswersAndSendsNoBackendHeaders) {
  auto loc = locate();
  ASSERT_TRUE(loc) << loc.error().message();
  EXPECT_EQ(*loc, (latency::UserLocation{52.52, 13.405, "Berlin", "DE"}));
  auto reqs = backend.server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The primary is asked only for the five fields it needs.
  EXPECT_EQ(reqs[0].target, "/json/?fields=lat,lon,city,countryCode");
  EXPECT_FALSE(reqs[0].has_header("apikey"));
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  // The serialized form uses the names `latitude`, `longitude`, `city` and `country_code`, not the
  // provider's field names.
  EXPECT_EQ(corvane::json::serialize(corvane::json::to_value(*loc)),
            R"({"latitude":52.52,"longitude":13.405,"city":"Berlin","country_code":"DE"})");
}

TEST_F(GeoTest, PrimaryToFallbackToError) {
  struct Case {
    const char* name;
    Fault primary;
    std::optional<Fault> fallback;
    std::optional<latency::UserLocation> want;
    // Counts distinct consecutive request paths, that is, how many providers were tried.
    std::size_t requests;
  };
  const latency::UserLocation fallback_answer{52.52, 13.405, "Berlin", "DE"};
  std::vector<Case> cases{
      {"no city: defaults, no fallback", Fault{Fault::Kind::Status, 200, R"({"lat":1,"lon":2.5,"countryCode":"FR"})"},
       std::nullopt, latency::UserLocation{1, 2.5, "Unknown", "FR"}, 1},
      {"lat as string", Fault{Fault::Kind::Status, 200, R"({"lat":"1","lon":3,"city":"X","countryCode":"Y"})"},
       std::nullopt, latency::UserLocation{0, 3, "X", "Y"}, 1},
      {"JSON array: all defaults", Fault{Fault::Kind::Status, 200, "[]"}, std::nullopt,
       latency::UserLocation{0, 0, "Unknown", "??"}, 1},
      {"503: fallback", Fault{Fault::Kind::Status, 503, "{}"}, std::nullopt, fallback_answer, 2},
      {"not JSON: fallback", Fault{Fault::Kind::MalformedJson, 200}, std::nullopt, fallback_answer, 2},
      {"hang: fallback after the time-out", Fault{Fault::Kind::Hang}, std::nullopt, fallback_answer, 2},
      {"both fail", Fault{Fault::Kind::Status, 500, "{}"}, Fault{Fault::Kind::Refuse}, std::nullopt, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing faults and requests makes each case independent of the ones before it.
    backend.server().clear_faults();
    backend.server().clear_requests();
    backend.server().inject("GET", "/json/", c.primary);
    // With no fallback fault, the fallback gives the backend's normal reply.
    if (c.fallback) backend.server().inject("GET", "/fallback/json/", *c.fallback);
    auto loc = locate();
    std::vector<std::string> paths;
    for (auto& r : backend.server().requests()) {
      // Repeated requests to one path collapse into one entry. For example, requests to `/json/`,
      // `/json/` and `/fallback/json/` yield 2.
      if (paths.empty() || paths.back() != r.path) paths.push_back(r.path);
    }
    EXPECT_EQ(paths.size(), c.requests);
    if (c.want) {
      ASSERT_TRUE(loc) << loc.error().message();
      EXPECT_EQ(*loc, *c.want);
    } else {
      ASSERT_FALSE(loc);
      EXPECT_TRUE(loc.error().is(corvane::Error::Code::network)) << code_name(loc.error().code());
      EXPECT_EQ(loc.error().message(), "Failed to get user location from all providers");
    }
  }
}

}  // namespace
