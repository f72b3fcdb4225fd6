// The ad-block service's state machine over a fake machine: start and stop, a failure at each
// step of start, the crash guard's hook, watchdog and start-up check.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "adblock/service.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_adblock_system.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const tcp::endpoint kLoopbackAny(asio::ip::make_address_v4("127.0.0.1"), 0);
using corvane::testing::eventually;

class ServiceTest : public ::testing::Test {
 protected:
  AdblockServiceOptions options(tcp::endpoint addr = kLoopbackAny) {
    AdblockServiceOptions o;
    o.system = system;
    o.proxy_addr = addr;
    o.executor = rt.executor();
    o.watchdog_interval = watchdog;
    o.clock = clock;
    o.startup_connect_timeout = 200ms;
    // No network: every list download fails, the built-in list is used.
    o.fetcher = [](const std::string&) -> Result<FetchReply> {
      return std::unexpected(Error(Error::Code::network, "offline"));
    };
    return o;
  }
  AdblockService make(tcp::endpoint addr = kLoopbackAny) {
    auto s = AdblockService::create(dir.path(), options(addr));
    EXPECT_TRUE(s) << (s ? "" : s.error().describe());
    return std::move(*s);
  }
  Result<void> start(AdblockService& s) {
    return asio::co_spawn(rt.executor(), s.start(), asio::use_future).get();
  }
  void stop(AdblockService& s) { asio::co_spawn(rt.executor(), s.stop(), asio::use_future).get(); }
  // The port the system proxy was pointed at.
  unsigned short proxy_port() const {
    auto at = system->pointing_at();
    if (!at) return 0;
    return static_cast<unsigned short>(std::stoi(at->substr(at->rfind(':') + 1)));
  }
  static bool listens(unsigned short port) {
    return something_listens(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), 500ms);
  }

  // Ends a task of no concern to the ad blocker with an exception, on a loop of the test's own:
  // once the loop has run dry, the panic hook has made its choice (a reset it chose is logged
  // on the spot, then carried out on the blocking pool).
  static void fail_a_task() {
    asio::io_context own;
    auto fail = []() -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    };
    runtime::spawn(own.get_executor(), fail(), "unrelated");
    own.run();
  }
  static constexpr std::string_view kResetChosen = "Adblock system panic detected";

  testing::TempDir dir{"corvane-adblock-svc"};
  std::shared_ptr<testing::FakeAdblockSystem> system = std::make_shared<testing::FakeAdblockSystem>();
  std::chrono::milliseconds watchdog = 30s;
  std::shared_ptr<testing::FakeClock> clock;  // null: the machine's
  runtime::Runtime rt{runtime::Runtime::Options{2}};
};

TEST_F(ServiceTest, StartTwiceStopTwice) {
  auto svc = make();
  EXPECT_FALSE(svc.running());
  system->clear_calls();
  {
    testing::LogCapture log;
    ASSERT_TRUE(start(svc));
    ASSERT_TRUE(svc.running());
    const unsigned short port = proxy_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(listens(port));
    EXPECT_TRUE(system->quic());
    // The second start changes nothing and starts no second proxy.
    ASSERT_TRUE(start(svc));
    EXPECT_EQ(log.count("Adblock service already running"), 1u);
    EXPECT_EQ(system->count("enable_proxy"), 1u);
    EXPECT_EQ(system->count("enable_quic_block"), 1u);

    stop(svc);
    EXPECT_FALSE(svc.running());
    EXPECT_FALSE(system->pointing_at());
    EXPECT_FALSE(system->quic());
    EXPECT_FALSE(listens(port));
  }
  // Stop while off runs nothing.
  system->clear_calls();
  stop(svc);
  EXPECT_TRUE(system->calls().empty());
  // Counters and the level outlive a stop (the rules are loaded again by the start).
  ASSERT_TRUE(svc.set_filter_level("Strict"));
  svc.stats()->record_blocked("https://ads.example/x", "", "script", "||ads.example^");
  ASSERT_TRUE(start(svc));
  EXPECT_EQ(svc.filter_level(), FilterLevel::Strict);
  EXPECT_EQ(svc.get_stats().requests_blocked, 1u);
  stop(svc);
}

TEST_F(ServiceTest, DohRulesApplyFromTheFirstStart) {
  auto svc = make();
  EXPECT_FALSE(svc.engine()->check_network_request("https://dns.google/dns-query", "", "xmlhttprequest").blocked());
  ASSERT_TRUE(start(svc));
  EXPECT_TRUE(std::filesystem::exists(dir / "adblock/filter_lists/_builtin_doh_rules.txt"));
  EXPECT_TRUE(svc.engine()->check_network_request("https://dns.google/dns-query", "", "xmlhttprequest").blocked());
  // The built-in list was loaded although no download worked.
  EXPECT_TRUE(svc.engine()->check_network_request("https://doubleclick.net/ad.js", "", "script").blocked());
  stop(svc);
}

// A whitelist change while on takes effect at once without building the lists again, and
// leaves the engine's cache valid: the next start loads the lists from it, with the whitelist.
TEST_F(ServiceTest, WhitelistChangesKeepTheListsAndTheirCache) {
  auto svc = make();
  ASSERT_TRUE(start(svc));
  const auto lists = svc.engine()->current()->lists;
  const auto ad = [&](const char* page) {
    return svc.engine()->check_network_request("https://doubleclick.net/ad.js", page, "script").blocked();
  };
  ASSERT_TRUE(ad("https://site.example/"));
  ASSERT_TRUE(svc.add_to_whitelist("Site.Example"));
  EXPECT_FALSE(ad("https://site.example/"));
  EXPECT_TRUE(ad("https://news.example/"));
  EXPECT_EQ(svc.engine()->current()->lists, lists);
  ASSERT_TRUE(svc.remove_from_whitelist("site.example"));
  EXPECT_TRUE(ad("https://site.example/"));
  EXPECT_EQ(svc.engine()->current()->lists, lists);
  ASSERT_TRUE(svc.add_to_whitelist("news.example"));
  stop(svc);

  ASSERT_TRUE(start(svc));
  EXPECT_TRUE(svc.engine()->last_load_from_cache());
  EXPECT_FALSE(ad("https://news.example/"));
  EXPECT_TRUE(ad("https://site.example/"));
  stop(svc);
}

// A start that fails at any step leaves nothing running and nothing set, and the next start
// works once the cause is gone.
TEST_F(ServiceTest, AFailedStartLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(tcp::acceptor&)> break_it;
    std::function<void()> heal;
    std::string message;  // the outermost message, as the page shows it
  };
  asio::io_context io;
  tcp::acceptor squatter(io);
  const Case cases[] = {
      {"lists folder is a file",
       [&](tcp::acceptor&) {
         std::filesystem::remove_all(dir / "adblock/filter_lists");
         testing::write_file(dir / "adblock/filter_lists", "x");
       },
       [&] { std::filesystem::remove(dir / "adblock/filter_lists"); }, "Failed to ensure embedded filter list"},
      {"port taken by another program",
       [&](tcp::acceptor& a) {
         a.open(tcp::v4());
         a.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
         a.listen();
       },
       [&] { squatter.close(); }, "MITM proxy error: Address already in use"},
      {"system proxy refused", [&](tcp::acceptor&) { system->fail("enable_proxy"); }, [&] { system->heal(); },
       "Failed to enable system proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_it(squatter);
    const tcp::endpoint addr = squatter.is_open() ? squatter.local_endpoint() : kLoopbackAny;
    auto svc = make(addr);
    system->clear_calls();
    auto r = start(svc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(svc.running());
    EXPECT_FALSE(system->pointing_at());
    EXPECT_FALSE(system->quic());
    // Browsers were never sent to a port that another program holds.
    if (c.name == "port taken by another program") {
      EXPECT_EQ(system->count("enable_proxy"), 0u);
    }
    c.heal();
    ASSERT_TRUE(start(svc)) << "start after healing";
    EXPECT_TRUE(svc.running());
    stop(svc);
  }
}

TEST_F(ServiceTest, AProxyTaskLeftByAFailedStartIsNotListening) {
  // Pin the port: the proxy bound it and must have released it when the start failed.
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto addr = probe.local_endpoint();
  probe.close();
  auto svc = make(addr);
  system->fail("enable_proxy");
  ASSERT_FALSE(start(svc));
  EXPECT_FALSE(listens(addr.port()));
}

TEST_F(ServiceTest, QuicFailureOnlyWarns) {
  auto svc = make();
  system->fail("enable_quic_block");
  testing::LogCapture log;
  ASSERT_TRUE(start(svc));
  EXPECT_TRUE(svc.running());
  EXPECT_EQ(log.count("Failed to enable QUIC blocker (HTTP3 traffic may bypass proxy)"), 1u);
  system->clear_calls();
  stop(svc);
  EXPECT_EQ(system->count("disable_quic_block"), 0u);
  EXPECT_FALSE(system->pointing_at());
}

// A failure escaping a task resets the machine once, the service then counts as off, and the
// next start begins afresh with a live watchdog.
TEST_F(ServiceTest, PanicResetsOnceAndTheNextStartBeginsAfresh) {
  watchdog = 20ms;
  clock = std::make_shared<testing::FakeClock>();  // the watchdog looks when the test moves it
  auto svc = make();
  ASSERT_TRUE(start(svc));
  stop(svc);
  ASSERT_TRUE(clock->wait_pending(0));  // the first run's watchdog has ended
  ASSERT_TRUE(start(svc));  // started twice: still one cleanup per failure
  ASSERT_TRUE(clock->wait_pending(1));  // its watchdog waits for its first look
  system->clear_calls();
  testing::LogCapture log;
  auto fail = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  runtime::spawn(rt.executor(), fail(), "unrelated");
  ASSERT_TRUE(eventually([&] { return system->count("reset") == 1; }));
  EXPECT_FALSE(svc.running());
  EXPECT_FALSE(svc.status().enabled);
  EXPECT_FALSE(system->pointing_at());
  EXPECT_FALSE(system->quic());
  // The watchdog of that run ends at its next look.
  clock->advance(watchdog);
  ASSERT_TRUE(clock->settle());
  EXPECT_TRUE(eventually([&] { return log.count("Watchdog: panic flag set") == 1; }));
  // A second failure finds nothing of ours left to reset.
  fail_a_task();
  EXPECT_EQ(log.count(kResetChosen), 1u);
  EXPECT_EQ(system->count("reset"), 1u);

  ASSERT_TRUE(start(svc));
  // The old watchdog is gone: the one waiting is the new one, before the probe below connects
  // (its connection's time-out waits on the clock too, far beyond the looks).
  ASSERT_TRUE(clock->wait_pending(1));
  EXPECT_TRUE(svc.running());
  EXPECT_TRUE(system->pointing_at());
  EXPECT_TRUE(listens(proxy_port()));
  EXPECT_EQ(system->count("enable_proxy"), 1u);
  // The new watchdog neither stops at the old failure nor takes the old proxy task for this
  // one: either would show at its first look. It takes four, each over before the next.
  for (int look = 0; look < 4; ++look) {
    clock->advance(watchdog);
    ASSERT_TRUE(clock->settle());
  }
  EXPECT_EQ(log.count("Watchdog: panic flag set"), 1u);
  EXPECT_EQ(log.count("Watchdog: proxy task has exited unexpectedly"), 0u);
  EXPECT_EQ(system->count("reset"), 1u);
  EXPECT_TRUE(svc.running());
  stop(svc);
  EXPECT_FALSE(system->pointing_at());
}

TEST_F(ServiceTest, PanicBeforeAnyStartRunsNoTool) {
  auto svc = make();
  ASSERT_TRUE(start(svc));
  stop(svc);
  system->clear_calls();
  testing::LogCapture log;
  fail_a_task();
  EXPECT_EQ(log.count(kResetChosen), 0u);
  EXPECT_TRUE(system->calls().empty());
}

TEST(Watchdog, AnEndedProxyTaskResetsTheMachineAndEndsTheWatchdog) {
  runtime::Runtime rt{runtime::Runtime::Options{2}};
  auto system = std::make_shared<testing::FakeAdblockSystem>();
  auto guard = std::make_shared<CrashGuard>(system, "127.0.0.1", 9898);
  system->enable_proxy("127.0.0.1", 9898);
  guard->arm("127.0.0.1", 9898);
  auto slot = std::make_shared<ProxySlot>();
  auto ended = []() -> asio::awaitable<void> { co_return; };
  slot->handle = TaskHandle::spawn(rt.executor(), ended(), "proxy");
  testing::LogCapture log;
  auto dog = TaskHandle::spawn(rt.executor(), run_watchdog(guard, slot, 30ms), "watchdog");
  ASSERT_TRUE(eventually([&] { return dog->finished(); }));
  EXPECT_EQ(log.count("Watchdog: proxy task has exited unexpectedly"), 1u);
  EXPECT_EQ(system->count("reset"), 1u);
  EXPECT_FALSE(system->pointing_at());
  EXPECT_TRUE(guard->tripped());
  EXPECT_FALSE(guard->armed());
}

// The watchdog runs on a loop the test turns by hand, with no pause between its looks: each
// handler the loop runs is a step of the watchdog's, however slow the machine.
TEST(Watchdog, ARunningProxyIsLeftAloneAndStillWatched) {
  asio::io_context io;
  auto system = std::make_shared<testing::FakeAdblockSystem>();
  auto guard = std::make_shared<CrashGuard>(system, "127.0.0.1", 9898);
  guard->arm("127.0.0.1", 9898);
  auto slot = std::make_shared<ProxySlot>();
  auto forever = []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
  };
  slot->handle = TaskHandle::spawn(io.get_executor(), forever(), "proxy");
  auto dog = TaskHandle::spawn(io.get_executor(), run_watchdog(guard, slot, 0ms), "watchdog");
  // The proxy waits an hour: every step that is ready is the watchdog's, and it never runs dry.
  std::size_t steps = 0;
  for (int i = 0; i < 500; ++i) steps += io.poll_one();
  EXPECT_EQ(steps, 500u);
  EXPECT_FALSE(dog->finished());
  EXPECT_EQ(system->count("reset"), 0u);
  // It is still looking: the proxy's end is noticed.
  slot->handle->abort();
  io.run_for(5s);
  EXPECT_TRUE(slot->handle->finished());
  EXPECT_TRUE(dog->finished());
  EXPECT_EQ(system->count("reset"), 1u);
}

TEST_F(ServiceTest, StartupCheckResetsTheProxyOnlyWhenNothingListens) {
  asio::io_context io;
  tcp::acceptor live(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  live.listen();
  const auto addr = live.local_endpoint();
  const std::string text = "127.0.0.1:" + std::to_string(addr.port());
  // Something serves there: the proxy settings lead somewhere and stay, but the QUIC block of
  // the dead run goes all the same.
  system->leave_behind(text);
  {
    testing::LogCapture log;
    auto svc = make(addr);
    EXPECT_EQ(log.count("Found stale QUIC block from previous crash — removing"), 1u);
  }
  EXPECT_EQ(system->pointing_at(), text);
  EXPECT_FALSE(system->quic());
  // Nothing listens any more: the earlier run's settings go.
  system->leave_behind(text);
  live.close();
  testing::LogCapture log;
  { auto svc = make(addr); }
  EXPECT_FALSE(system->pointing_at());
  EXPECT_FALSE(system->quic());
  EXPECT_EQ(log.count("Detected stale system proxy from previous crash — resetting"), 1u);
  EXPECT_EQ(log.count("Found stale QUIC block from previous crash — removing"), 1u);
}

// Installs whose rules file an older version wrote (page exceptions only) get it in the current
// form at start; a rules file without a whitelist behind it goes.
TEST_F(ServiceTest, CreationRewritesTheWhitelistRulesFromTheList) {
  const auto rules = dir / "adblock" / "filter_lists" / "_custom_whitelist.txt";
  testing::write_file(dir / "adblock" / "whitelist.json", "[\n  \"site.example\",\n  \"news.example\"\n]");
  testing::write_file(rules, "@@||site.example^$document\n@@||news.example^$document");
  { auto svc = make(); }
  EXPECT_EQ(testing::read_file(rules), "@@||site.example^\n@@||news.example^");
  // Also when the lists folder is gone: the first start's load finds the rules.
  std::filesystem::remove_all(dir / "adblock" / "filter_lists");
  { auto svc = make(); }
  EXPECT_EQ(testing::read_file(rules), "@@||site.example^\n@@||news.example^");

  testing::write_file(dir / "adblock" / "whitelist.json", "[]");
  { auto svc = make(); }
  EXPECT_FALSE(std::filesystem::exists(rules));
}

TEST_F(ServiceTest, CreationFailsWithTheCertificateContext) {
  testing::write_file(dir / "adblock", "not a folder");
  auto s = AdblockService::create(dir.path(), options());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Failed to initialize certificate manager");
}

// The path reaches the page as text: each byte that is not UTF-8 becomes one U+FFFD, and a
// well-formed sequence stays as it is.
TEST_F(ServiceTest, TheCertificatePathIsTextWithBrokenBytesReplaced) {
  const std::filesystem::path data = dir.path() / "caf\xC3\xA9" / "\xFF";
  std::filesystem::create_directories(data);
  auto s = AdblockService::create(data, options());
  ASSERT_TRUE(s) << s.error().describe();
  EXPECT_EQ(s->ca_cert_path(), dir.path().string() + "/caf\xC3\xA9/\xEF\xBF\xBD/adblock/rootCA.pem");
}

}  // namespace
}  // namespace corvane::adblock

namespace corvane::adblock {
namespace {

// Records the trust steps; a root counts as installed once added and until removed.
class RecordingTrust final : public platform::TrustStore {
 public:
  Result<std::string> install_root_ca(const std::filesystem::path& cert) override {
    steps.push_back("install " + cert.filename().string());
    installed = true;
    return std::string("installed");
  }
  bool root_ca_installed(const std::filesystem::path&) override { return installed; }
  Result<bool> remove_root_ca() override {
    steps.push_back("remove");
    return std::exchange(installed, false);
  }
  bool installed = false;
  std::vector<std::string> steps;
};

// A root near its end is replaced when the service is made; the trust steps run again only
// where the old root was trusted.
TEST_F(ServiceTest, AReplacedRootTakesTheOldOnesPlaceInTheTrustStores) {
  using std::chrono::days;
  const auto made = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    bool was_installed;
    days later;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"trusted, far from its end", true, days(100), {}},
      {"trusted, near its end", true, days(3640), {"remove", "install rootCA.pem"}},
      {"never trusted, near its end", false, days(3640), {"remove"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data{"corvane-adblock-renew"};
    auto trust = std::make_shared<RecordingTrust>();
    auto o = options();
    o.trust = trust;
    auto clock = std::make_shared<testing::FakeClock>();
    clock->set_system(made);
    o.clock = clock;
    ASSERT_TRUE(AdblockService::create(data.path(), o));
    trust->installed = c.was_installed;
    const std::string old_key = testing::read_file(data.path() / "adblock" / ROOT_CA_KEY_FILE);
    clock->advance(c.later);
    auto again = AdblockService::create(data.path(), o);
    ASSERT_TRUE(again) << again.error().describe();
    EXPECT_EQ(trust->steps, c.steps);
    EXPECT_EQ(testing::read_file(data.path() / "adblock" / ROOT_CA_KEY_FILE) != old_key, !c.steps.empty());
  }
}

}  // namespace
}  // namespace corvane::adblock
