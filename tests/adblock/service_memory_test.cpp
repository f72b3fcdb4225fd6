// What the ad-block service keeps of its memory across on/off rounds. Each start builds an
// engine of tens of megabytes on a thread of the blocking pool; the process must not keep that
// much more with every round, and what a round took must come back when the blocker is off.
// A binary of its own: the figures are the resident set of this process.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "adblock/service.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_adblock_system.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// AddressSanitizer keeps freed blocks in its quarantine (and its shadow memory grows with the
// heap), so the resident set says nothing about what the service keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A list of the usual kinds of rule, large enough that an engine of it stands out clearly
// against the rest of the process (a few tens of megabytes built).
std::string big_list(int n) {
  std::string text = "! Title: generated\n";
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    text += "||adhost" + k + ".example^\n";
    text += "/banner" + k + "/*$script,third-party\n";
    text += "@@||cdn" + k + ".example^$image\n";
    text += "site" + k + ".example##.ad-box-" + k + "\n";
    text += "##.generic-slot-" + k + "\n";
    text += "||track" + k + ".example/pixel?id=$domain=news" + k + ".example|~shop" + k + ".example\n";
    if (i % 50 == 0) text += "/^https?:\\/\\/ads" + k + "\\.[a-z]+\\/[0-9]{3,}/$script\n";
  }
  return text;
}

class ServiceMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kAddressSanitizer)
      GTEST_SKIP() << "under AddressSanitizer freed memory stays in its quarantine: the resident set measures "
                      "the sanitizer, not the service";
    testing::write_file(dir.path() / "adblock/filter_lists/generated.txt", big_list(25000));
  }
  AdblockService make() {
    AdblockServiceOptions o;
    o.system = system;
    o.proxy_addr = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    o.executor = rt.executor();
    o.startup_connect_timeout = 200ms;
    o.fetcher = [](const std::string&) -> Result<FetchReply> {
      return std::unexpected(Error(Error::Code::network, "offline"));
    };
    auto s = AdblockService::create(dir.path(), std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().describe());
    return std::move(*s);
  }
  void start(AdblockService& s) {
    auto r = asio::co_spawn(rt.executor(), s.start(), asio::use_future).get();
    ASSERT_TRUE(r) << r.error().describe();
  }
  void stop(AdblockService& s) { asio::co_spawn(rt.executor(), s.stop(), asio::use_future).get(); }

  testing::TempDir dir{"corvane-adblock-mem"};
  std::shared_ptr<testing::FakeAdblockSystem> system = std::make_shared<testing::FakeAdblockSystem>();
  runtime::Runtime rt{runtime::Runtime::Options{2}};
};

TEST_F(ServiceMemory, RoundsDoNotAddUpAndOffGivesTheEngineBack) {
  auto svc = make();
  const long before = rss_kib();
  start(svc);
  ASSERT_TRUE(svc.engine()->check_network_request("https://adhost7.example/x.js", "", "script").blocked());
  const long first_on = rss_kib();
  const long engine_kib = first_on - before;
  // The list must make a difference far above the noise of threads and buffers, or the
  // checks below prove nothing.
  ASSERT_GT(engine_kib, 15 * 1024) << "the generated list built too small an engine";
  stop(svc);
  const long first_off = rss_kib();

  // More rounds than the blocking pool has threads, so a leftover that each thread which ever
  // built or dropped an engine holds adds up to what it would in a long session.
  constexpr int kRounds = 16;
  long last_on = first_on, last_off = first_off;
  for (int i = 1; i < kRounds; ++i) {
    start(svc);
    last_on = rss_kib();
    // One rule set alive: none of an earlier start is held anywhere.
    EXPECT_EQ(AdblockEngine::live_filter_engines(), 1u) << "round " << i;
    stop(svc);
    last_off = rss_kib();
  }
  SCOPED_TRACE("before " + std::to_string(before) + " KiB, first round on/off " + std::to_string(first_on) + "/" +
               std::to_string(first_off) + " KiB, last round on/off " + std::to_string(last_on) + "/" +
               std::to_string(last_off) + " KiB");
  // Off holds no rules: most of what the start took is back.
  EXPECT_LT(first_off - before, engine_kib / 4);
  EXPECT_LT(last_off - before, engine_kib / 4);
  // Each start costs what the first one did, not that again on top of it.
  EXPECT_LT(last_on - first_on, engine_kib / 4);
  // Nor does each keep a little: the rounds after the first add less than a sixteenth of an
  // engine to the resident set with the blocker off (freed blocks cached in the threads that
  // built and dropped the engines, scattered over its old pages, kept nearly a tenth).
  EXPECT_LT(last_off - first_off, engine_kib / 16);
  // The rules are there again after all those rounds.
  start(svc);
  EXPECT_TRUE(svc.engine()->check_network_request("https://adhost24999.example/x.js", "", "script").blocked());
  EXPECT_FALSE(svc.engine()->check_network_request("https://cdn3.example/i.png", "", "image").blocked());
  stop(svc);
}

}  // namespace
}  // namespace corvane::adblock
