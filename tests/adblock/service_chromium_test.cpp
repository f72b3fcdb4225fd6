// Debian's chromium through the running ad-block service: its proxy, its engine loaded from the
// lists it fetched, its whitelist and its filter level. The pages come from four local TLS
// origins (the proxy's resolver maps their names to loopback). Registered with the proxy's
// chromium test (label web): it needs node, playwright-core and chromium.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <map>

#include "chromium_run.hpp"
#include "adblock/service.hpp"
#include "mitm/test_origin.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_adblock_system.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

namespace asio = boost::asio;
using mitm::testing::Origin;
using mitm::testing::OriginReply;
using mitm::testing::raw_response;
using mitm::testing::TestPki;
using tcp = asio::ip::tcp;

// A page with an ad network's script (a Basic list blocks it), a script of a host that only a
// Strict list blocks, an element a cosmetic rule hides and a constant a scriptlet changes.
OriginReply route(const mitm::testing::http::request<mitm::testing::http::string_body>& req) {
  const std::string target(req.target());
  if (target == "/page")
    return {raw_response(200, {{"Content-Type", "text/html"}},
                         "<!doctype html><html><head><title>t</title>"
                         "<script src=\"https://ads.test/ad.js\"></script>"
                         "<script src=\"https://strict.test/strict.js\"></script>"
                         "</head><body><div id=\"x\" class=\"ad\">ad</div>"
                         "<script>window.ads = {enabled: true};</script></body></html>")};
  if (target == "/ad.js") return {raw_response(200, {{"Content-Type", "application/javascript"}}, "window.adLoaded = true;")};
  if (target == "/strict.js")
    return {raw_response(200, {{"Content-Type", "application/javascript"}}, "window.strictLoaded = true;")};
  return {raw_response(404, {{"Content-Type", "text/plain"}}, "not here")};
}

// The lists "published": EasyList (Basic) and CoinBlocker (Strict); every other list is missing.
Fetcher list_server() {
  std::map<std::string, std::string> bodies;
  std::string filler;
  for (int i = 0; i < 10; ++i) filler += fmt::format("||filler{}.test^\n", i);
  for (const auto& src : default_sources()) {
    if (src.name == "EasyList")
      bodies[src.url] = "||ads.test^\n##.ad\nsite.test,other.test##+js(set-constant, ads.enabled, false)\n" + filler;
    if (src.name == "CoinBlocker") bodies[src.url] = "||strict.test^\n" + filler;
  }
  return [bodies](const std::string& url) -> Result<FetchReply> {
    if (auto it = bodies.find(url); it != bodies.end()) return FetchReply{200, it->second};
    return FetchReply{404, "not here"};
  };
}

struct PageSeen {
  int status = 0;
  bool ad_script_ran = false;
  bool strict_script_ran = false;
  std::string ad_display;
  bool ads_enabled = false;
  std::vector<std::string> injected;
};

class AdblockServiceBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* hosts[] = {"site.test", "other.test", "ads.test", "strict.test"};
    for (const char* host : hosts) {
      contexts_.push_back(pki_.server_context(host));
      origins_.push_back(std::make_unique<Origin>(route, contexts_.back().get()));
      ports_[host] = origins_.back()->port();
    }
    AdblockServiceOptions o;
    o.system = system_;
    o.proxy_addr = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    o.executor = rt_.executor();
    o.fetcher = list_server();
    o.allow_loopback_upstream = true;  // every origin of this test listens on 127.0.0.1
    X509_up_ref(pki_.ca->root());
    o.upstream_trust = mitm::UpstreamRoots{{mitm::SharedX509(pki_.ca->root(), mitm::X509Free{})}};
    o.resolve = [ports = ports_](std::string host, std::uint16_t port)
        -> asio::awaitable<corvane::Result<std::vector<tcp::endpoint>>> {
      auto it = ports.find(host);
      if (it == ports.end() || port != 443) co_return std::unexpected(corvane::Error(corvane::Error::Code::network, "unknown host"));
      co_return std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), it->second}};
    };
    auto created = AdblockService::create(dir_.path(), std::move(o));
    ASSERT_TRUE(created) << created.error().describe();
    service_.emplace(std::move(*created));
    auto started = asio::co_spawn(rt_.executor(), service_->start(), asio::use_future).get();
    ASSERT_TRUE(started) << started.error().describe();
    ASSERT_TRUE(system_->pointing_at());
  }

  void TearDown() override {
    if (service_) asio::co_spawn(rt_.executor(), service_->stop(), asio::use_future).get();
  }

  // Opens the pages of `hosts` in one chromium run; what each ended up with, by host.
  std::map<std::string, PageSeen> visit(const std::vector<std::string>& hosts) {
    std::string urls;
    for (const auto& h : hosts) urls += fmt::format(" 'https://{}/page'", h);
    const std::string output =
        testing::run_chromium_script("chromium_pages.mjs", *system_->pointing_at(), service_->ca_cert_path(), urls);
    std::map<std::string, PageSeen> out;
    std::size_t pos = 0;
    while (pos < output.size()) {
      const std::size_t end = std::min(output.find('\n', pos), output.size());
      const std::string line = output.substr(pos, end - pos);
      pos = end + 1;
      if (!line.starts_with("{")) continue;
      const auto v = boost::json::parse(line).as_object();
      PageSeen seen;
      seen.status = static_cast<int>(v.at("status").as_int64());
      seen.ad_script_ran = v.at("adScriptRan").as_bool();
      seen.strict_script_ran = v.at("strictScriptRan").as_bool();
      seen.ad_display = v.at("adDisplay").as_string().c_str();
      seen.ads_enabled = v.at("adsEnabled").as_bool();
      for (const auto& id : v.at("injected").as_array()) seen.injected.emplace_back(id.as_string().c_str());
      const std::string url(v.at("url").as_string());
      out[url.substr(8, url.find('/', 8) - 8)] = seen;
    }
    EXPECT_EQ(out.size(), hosts.size()) << output;
    return out;
  }

  testing::TempDir dir_{"corvane-adblock-browser"};
  TestPki pki_{"Origin Test Root"};
  std::vector<std::unique_ptr<asio::ssl::context>> contexts_;
  std::vector<std::unique_ptr<Origin>> origins_;
  std::map<std::string, std::uint16_t> ports_;
  std::shared_ptr<testing::FakeAdblockSystem> system_ = std::make_shared<testing::FakeAdblockSystem>();
  runtime::Runtime rt_{runtime::Runtime::Options{2}};
  std::optional<AdblockService> service_;
};

// The level decides which lists block: Strict blocks the Strict-only host, Basic (its file still
// on disk) does not. A whitelisted site keeps everything it loads and gets nothing injected,
// while another site still loses its ad.
TEST_F(AdblockServiceBrowser, FilterLevelAndWhitelistSeenByChromium) {
  ASSERT_TRUE(service_->set_filter_level("Strict"));
  auto rules = service_->update_filter_lists();
  ASSERT_TRUE(rules) << rules.error().describe();
  auto seen = visit({"site.test"});
  EXPECT_EQ(seen["site.test"].status, 200);
  EXPECT_FALSE(seen["site.test"].ad_script_ran);
  EXPECT_FALSE(seen["site.test"].strict_script_ran) << "Strict blocks the Strict list's host";
  EXPECT_EQ(seen["site.test"].ad_display, "none");
  EXPECT_FALSE(seen["site.test"].ads_enabled);

  ASSERT_TRUE(service_->set_filter_level("Basic"));
  seen = visit({"site.test"});
  EXPECT_FALSE(seen["site.test"].ad_script_ran);
  EXPECT_TRUE(seen["site.test"].strict_script_ran) << "Basic leaves the Strict list's host alone";

  ASSERT_TRUE(service_->add_to_whitelist("site.test"));
  seen = visit({"site.test", "other.test"});
  const PageSeen& listed = seen["site.test"];
  EXPECT_TRUE(listed.ad_script_ran) << "a whitelisted page loads its third-party ad";
  EXPECT_TRUE(listed.strict_script_ran);
  EXPECT_EQ(listed.ad_display, "block") << "nothing is hidden on a whitelisted page";
  EXPECT_TRUE(listed.ads_enabled) << "no scriptlet runs on a whitelisted page";
  EXPECT_TRUE(listed.injected.empty()) << "injected: " << fmt::format("{}", fmt::join(listed.injected, ", "));
  const PageSeen& other = seen["other.test"];
  EXPECT_FALSE(other.ad_script_ran);
  EXPECT_EQ(other.ad_display, "none");
  EXPECT_FALSE(other.ads_enabled);
  EXPECT_FALSE(other.injected.empty());
}

}  // namespace
}  // namespace corvane::adblock
