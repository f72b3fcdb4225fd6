// The ad blocker's commands through the dispatcher, over the real service with a fake machine
// (and once with the real desktop-settings backend and no session bus).
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "adblock/service.hpp"
#include "adblock/text.hpp"
#include "commands/command_fixture.hpp"
#include "platform/adblock_system.hpp"
#include "platform/network.hpp"
#include "support/recording_process_runner.hpp"
#include "tunnel/tunnel_manager.hpp"
#include "support/fake_adblock_system.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class FakeTrust final : public platform::TrustStore {
 public:
  Result<std::string> install_root_ca(const std::filesystem::path& cert) override {
    installs.push_back(cert);
    if (fail) return std::unexpected(Error(Error::Code::other, "security add-trusted-cert failed: "));
    return std::string("Root CA installed to macOS System Keychain.");
  }
  bool root_ca_installed(const std::filesystem::path& cert) override {
    return !fail && !installs.empty() && installs.back() == cert;
  }
  Result<bool> remove_root_ca() override {
    const bool had = !installs.empty();
    installs.clear();
    return had;
  }
  bool fail = false;
  std::vector<std::filesystem::path> installs;
};

class AdblockCommands : public CommandFixture {
 public:
  void extend(commands::Managed& m) override {
    // Sign-out passes the tunnel manager on its way; nothing here brings a tunnel up.
    tunnel::TunnelManagerOptions to;
    to.network = platform::make_network_configurator(std::make_shared<runtime::RecordingProcessRunner>());
    m.set_tunnel(std::make_shared<runtime::AsyncRwLock<tunnel::TunnelManager>>(std::move(to)));
    adblock::AdblockServiceOptions o;
    o.system = system;
    o.trust = trust;
    o.proxy_addr = proxy_addr;
    o.executor = rt.executor();
    o.startup_connect_timeout = std::chrono::milliseconds(200);
    if (!real_system) {
      // Each list blocks a host named after its file ("coinblocker.example"), so a verdict
      // tells which lists are loaded.
      std::map<std::string, std::string> stems;
      for (const auto& src : adblock::default_sources()) stems[src.url] = adblock::sanitize_filename(src.name);
      o.fetcher = [stems, fetched = fetched](const std::string& url) -> Result<adblock::FetchReply> {
        const std::string stem = stems.contains(url) ? stems.at(url) : url;
        fetched->add(stem);
        if (stem == "easyprivacy") return adblock::FetchReply{404, "not here"};
        std::string body = "! list\n||" + stem + ".example^\n";
        for (int i = 0; i < 200; ++i) body += "||ads" + std::to_string(i) + ".example^\n";
        return adblock::FetchReply{200, body};
      };
    } else {
      o.system = real_system;
      o.fetcher = [](const std::string&) -> Result<adblock::FetchReply> {
        return std::unexpected(Error(Error::Code::network, "offline"));
      };
    }
    auto svc = adblock::AdblockService::create(dir / "data" / "corvane", std::move(o));
    ASSERT_TRUE(svc) << svc.error().describe();
    engine = svc->engine();
    m.adblock = std::make_shared<runtime::AsyncRwLock<adblock::AdblockService>>(std::move(*svc));
  }
  std::string cert_path() const { return (dir / "data" / "corvane" / "adblock" / "rootCA.pem").string(); }
  std::filesystem::path lists_dir() const { return dir / "data" / "corvane" / "adblock" / "filter_lists"; }
  // Lines of the files in the lists folder whose names `take` accepts.
  std::size_t lines_in_lists_folder(const std::function<bool(const std::string&)>& take = {}) const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(lists_dir()))
      if (!take || take(e.path().filename().string())) n += adblock::count_lines(read_file(e.path()));
    return n;
  }
  bool blocks(const std::string& host) const {
    return engine->check_network_request("https://" + host + "/x.js", "", "script").blocked();
  }

  // The list files fetched, in order.
  struct Fetched {
    std::mutex m;
    std::vector<std::string> stems;
    void add(std::string stem) {
      std::lock_guard lk(m);
      stems.push_back(std::move(stem));
    }
    std::vector<std::string> take() {
      std::lock_guard lk(m);
      return std::exchange(stems, {});
    }
  };
  std::shared_ptr<Fetched> fetched = std::make_shared<Fetched>();
  std::shared_ptr<adblock::AdblockEngine> engine;
  bool proxy_listens() {
    auto at = system->pointing_at();
    if (!at) return false;
    auto port = static_cast<unsigned short>(std::stoi(at->substr(at->rfind(':') + 1)));
    return adblock::something_listens(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                      std::chrono::milliseconds(500));
  }

  std::shared_ptr<FakeAdblockSystem> system = std::make_shared<FakeAdblockSystem>();
  std::shared_ptr<platform::AdblockSystem> real_system;
  std::shared_ptr<FakeTrust> trust = std::make_shared<FakeTrust>();
  tcp::endpoint proxy_addr{asio::ip::make_address_v4("127.0.0.1"), 0};
};

TEST_F(AdblockCommands, EveryCommandRepliesAsThePageExpects) {
  const std::string path = boost::json::serialize(boost::json::value(cert_path()));
  struct Step {
    std::string command;
    std::string args;
    std::string reply;  // serialised JSON, or "ERR:" and the text
  };
  const std::string bad_domain_reply =
      "ERR:Failed to add to whitelist: " + adblock::check_whitelist_domain("ads^.example").error().message();
  const Step steps[] = {
      {"get_adblock_status", "{}", R"({"enabled":false,"ca_installed":false,"ca_cert_path":)" + path + "}"},
      {"get_adblock_ca_path", "{}", path},
      {"enable_adblock", "{}", "null"},
      {"enable_adblock", "{}", "null"},
      {"get_adblock_status", "{}", R"({"enabled":true,"ca_installed":false,"ca_cert_path":)" + path + "}"},
      {"get_adblock_debug_logging", "{}", "false"},
      {"set_adblock_debug_logging", R"({"enabled":true})", "null"},
      {"get_adblock_debug_logging", "{}", "true"},
      {"reset_adblock_stats", "{}", "null"},
      {"get_adblock_debug_logging", "{}", "true"},
      {"get_adblock_stats", "{}",
       R"({"requests_total":0,"requests_blocked":0,"bytes_saved":0,"block_rate_percent":0E0,"recent_blocked":[],"debug_logging_enabled":true})"},
      {"set_adblock_filter_level", R"({"level":"strict"})", "ERR:Failed to set filter level: Invalid filter level: strict"},
      {"get_adblock_filter_level", "{}", R"("Standard")"},
      {"set_adblock_filter_level", R"({"level":"Strict"})", "null"},
      {"get_adblock_filter_level", "{}", R"("Strict")"},
      {"get_adblock_whitelist", "{}", "[]"},
      {"add_adblock_whitelist", R"({"domain":"  First.EXAMPLE "})", "null"},
      {"add_adblock_whitelist", R"({"domain":"second.example"})", "null"},
      {"add_adblock_whitelist", R"({"domain":"FIRST.example"})", "null"},
      {"get_adblock_whitelist", "{}", R"(["first.example","second.example"])"},
      {"add_adblock_whitelist", R"({"domain":"ads^.example"})", bad_domain_reply},
      {"remove_adblock_whitelist", R"({"domain":"First.example"})", "null"},
      {"get_adblock_whitelist", "{}", R"(["second.example"])"},
      {"install_adblock_ca", "{}", R"("Root CA installed to macOS System Keychain.")"},
      {"get_adblock_status", "{}", R"({"enabled":true,"ca_installed":true,"ca_cert_path":)" + path + "}"},
      {"disable_adblock", "{}", "null"},
      {"disable_adblock", "{}", "null"},
      {"get_adblock_status", "{}", R"({"enabled":false,"ca_installed":true,"ca_cert_path":)" + path + "}"},
      {"add_adblock_whitelist", "{}", "ERR:" + commands::missing_argument("add_adblock_whitelist", "domain")},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command + " " + s.args);
    EXPECT_EQ(text(s.command, s.args), s.reply);
  }
  EXPECT_EQ(system->count("enable_proxy"), 1u);
  EXPECT_EQ(system->count("disable_proxy"), 1u);
  EXPECT_FALSE(system->pointing_at());
  EXPECT_EQ(read_file(dir / "data/corvane/adblock/filter_lists/_custom_whitelist.txt"), "@@||second.example^");
}

TEST_F(AdblockCommands, UpdateRepliesWithTheReloadedRuleCount) {
  auto reply = call("update_adblock_filters");
  ASSERT_TRUE(reply) << show(reply);
  ASSERT_TRUE(reply->is_number()) << show(reply);
  EXPECT_EQ(reply->to_number<std::size_t>(), lines_in_lists_folder());
  // The list answered with 404 was skipped; the others are on disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/corvane/adblock/filter_lists/easyprivacy.txt"));
  EXPECT_GT(reply->to_number<std::size_t>(), 0u);
}

// The chosen level decides which lists the update fetches and which the engine loads; a change
// reloads the engine at once, and the lists above the level stay on disk.
TEST_F(AdblockCommands, FilterLevelDecidesWhatIsFetchedAndLoaded) {
  const auto update = [&]() -> std::size_t {
    auto reply = call("update_adblock_filters");
    EXPECT_TRUE(reply && reply->is_number()) << show(reply);
    return reply && reply->is_number() ? reply->to_number<std::size_t>() : 0;
  };
  const auto source_files = [] {
    std::vector<std::string> out;
    for (const auto& src : adblock::default_sources()) out.push_back(adblock::sanitize_filename(src.name));
    return out;
  }();
  const auto at_most = [&](std::size_t n) { return std::vector<std::string>(source_files.begin(), source_files.begin() + n); };

  // On: the built-in list is written and the first download made (at Standard).
  ASSERT_EQ(text("enable_adblock"), "null");
  EXPECT_EQ(fetched->take(), at_most(10));

  // Standard: lists 1 to 10.
  const std::size_t standard = update();
  EXPECT_EQ(fetched->take(), at_most(10));
  EXPECT_EQ(standard, lines_in_lists_folder());
  EXPECT_TRUE(blocks("ublock_badware.example"));
  EXPECT_FALSE(blocks("coinblocker.example"));

  // Strict: all 17 are fetched and loaded.
  ASSERT_EQ(text("set_adblock_filter_level", R"({"level":"Strict"})"), "null");
  const std::size_t strict = update();
  EXPECT_EQ(fetched->take(), at_most(17));
  EXPECT_EQ(strict, lines_in_lists_folder());
  EXPECT_GT(strict, standard);
  EXPECT_TRUE(blocks("coinblocker.example"));
  EXPECT_TRUE(blocks("ad_server_hosts.example"));

  // Basic: the engine drops the higher lists at once, before any download; their files stay.
  ASSERT_EQ(text("set_adblock_filter_level", R"({"level":"Basic"})"), "null");
  EXPECT_FALSE(blocks("coinblocker.example"));
  EXPECT_FALSE(blocks("ublock_badware.example"));
  EXPECT_TRUE(blocks("easylist.example"));
  EXPECT_TRUE(std::filesystem::exists(lists_dir() / "coinblocker.txt"));
  const std::size_t basic = update();
  EXPECT_EQ(fetched->take(), at_most(2));
  // The files beginning with "_" (the built-in list, the DoH rules) and the Basic lists only.
  EXPECT_EQ(basic, lines_in_lists_folder([](const std::string& name) {
              return name.starts_with("_") || name == "easylist.txt" || name == "easyprivacy.txt";
            }));
  // The built-in list and the whitelist's rules load at every level.
  EXPECT_TRUE(blocks("doubleclick.net"));
  ASSERT_EQ(text("add_adblock_whitelist", R"({"domain":"site.example"})"), "null");
  EXPECT_FALSE(engine->check_network_request("https://easylist.example/x.js", "https://site.example/", "script").blocked());

  // Back to Strict: the lists on disk count again without a download.
  ASSERT_EQ(text("set_adblock_filter_level", R"({"level":"Strict"})"), "null");
  EXPECT_TRUE(blocks("coinblocker.example"));
  EXPECT_TRUE(fetched->take().empty());
  ASSERT_EQ(text("disable_adblock"), "null");
}

TEST_F(AdblockCommands, InstallFailureKeepsBothTexts) {
  trust->fail = true;
  EXPECT_EQ(text("install_adblock_ca"), "ERR:Failed to install Root CA: security add-trusted-cert failed: ");
  EXPECT_EQ(text("get_adblock_status"),
            R"({"enabled":false,"ca_installed":false,"ca_cert_path":)" +
                boost::json::serialize(boost::json::value(cert_path())) + "}");
}

// The page names the outermost step that failed, as it always has; the reason beneath it (here
// the desktop settings' own) reaches the log. An error without a cause logs nothing more.
TEST_F(AdblockCommands, FailedCommandsKeepThePageTextAndLogTheCause) {
  LogCapture log;
  system->fail("enable_proxy");
  EXPECT_EQ(text("enable_adblock"), "ERR:Failed to start adblock: Failed to enable system proxy");
  EXPECT_EQ(log.count("Failed to enable system proxy: no session bus"), 1u);
  EXPECT_EQ(text("set_adblock_filter_level", R"({"level":"strict"})"),
            "ERR:Failed to set filter level: Invalid filter level: strict");
  EXPECT_EQ(log.count("Failed to set filter level"), 0u);
}

TEST_F(AdblockCommands, LogoutWithTheAdBlockerOnRestoresTheProxySettings) {
  ASSERT_EQ(text("enable_adblock"), "null");
  ASSERT_TRUE(system->pointing_at());
  ASSERT_TRUE(proxy_listens());
  const auto addr = *system->pointing_at();
  ASSERT_EQ(text("logout"), "null");
  EXPECT_FALSE(system->pointing_at());
  EXPECT_FALSE(system->quic());
  EXPECT_EQ(text("get_adblock_status").find(R"("enabled":false)"), 1u);
  auto port = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  EXPECT_FALSE(adblock::something_listens(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                          std::chrono::milliseconds(300)));
}

// Another program holds the proxy's port: the start fails with the bind error and the browsers
// are never pointed there.
class AdblockPortTaken : public AdblockCommands {
 public:
  void SetUp() override {
    squatter.open(tcp::v4());
    squatter.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    squatter.listen();
    proxy_addr = squatter.local_endpoint();
    AdblockCommands::SetUp();
  }
  asio::io_context io;
  tcp::acceptor squatter{io};
};

TEST_F(AdblockPortTaken, EnableRepliesWithTheProxyError) {
  EXPECT_EQ(text("enable_adblock"), "ERR:Failed to start adblock: MITM proxy error: Address already in use");
  EXPECT_EQ(system->count("enable_proxy"), 0u);
  EXPECT_EQ(text("get_adblock_status").find(R"("enabled":false)"), 1u);
}

// The real desktop-settings backend with no session bus: `gsettings set` exits 0 but nothing
// is stored, which only the read-back shows.
class AdblockNoSessionBus : public AdblockCommands {
 public:
  void SetUp() override {
    if (!runtime::find_in_path("gsettings", "/usr/bin:/bin")) GTEST_SKIP() << "gsettings is not installed";
    home = std::make_unique<corvane::testing::TempDir>("corvane-nobus-home");
    platform::AdblockSystemOptions so;
    so.state_dir = home->path();
    so.desktop_user = runtime::RunAs{::getuid(), ::getgid(),
                                     {"PATH=/usr/bin:/bin", "LANG=C", "HOME=" + home->path().string(),
                                      "XDG_CONFIG_HOME=" + (home->path() / "config").string(),
                                      "DBUS_SESSION_BUS_ADDRESS=disabled:"}};
    real_system = platform::make_adblock_system(std::make_shared<runtime::SystemProcessRunner>(), so);
    // A port known beforehand, to see that the proxy let it go.
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    proxy_addr = probe.local_endpoint();
    probe.close();
    AdblockCommands::SetUp();
  }
  std::unique_ptr<corvane::testing::TempDir> home;
};

TEST_F(AdblockNoSessionBus, EnableFailsAndNoProxyIsLeftRunning) {
  EXPECT_EQ(text("enable_adblock"), "ERR:Failed to start adblock: Failed to enable system proxy");
  EXPECT_EQ(text("get_adblock_status").find(R"("enabled":false)"), 1u);
  // The proxy that had started was stopped again.
  EXPECT_FALSE(adblock::something_listens(proxy_addr, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace corvane::testing
