// The engine on the real EasyList and EasyPrivacy shipped by Debian (local files, no network).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "filter/engine.hpp"

namespace corvane::filter {
namespace {

const char* kDir = "/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist/";

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Corpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(std::string(kDir) + "easylist.txt")) return;
    FilterSet set;
    set.add_list(read(std::string(kDir) + "easylist.txt"));
    set.add_list(read(std::string(kDir) + "easyprivacy.txt"));
    lines_ = set.line_count();
    engine_ = new FilterEngine(set);
  }
  static void TearDownTestSuite() { delete engine_; }
  void SetUp() override {
    if (!engine_) GTEST_SKIP() << "webext-ublock-origin-chromium is not installed (scripts/setup installs it)";
  }
  static FilterEngine* engine_;
  static std::size_t lines_;
};
FilterEngine* Corpus::engine_ = nullptr;
std::size_t Corpus::lines_ = 0;

TEST_F(Corpus, LoadsWithMostRulesAccepted) {
  const EngineStats s = engine_->stats();
  EXPECT_GT(lines_, 100000u);
  EXPECT_GT(s.network_rules, 50000u);
  EXPECT_GT(s.cosmetic_rules, 10000u);
  EXPECT_LT(s.dropped_rules, lines_ / 10);
}

TEST_F(Corpus, BlocksKnownAdsAndTrackers) {
  struct R {
    const char* url;
    const char* source;
    const char* type;
  };
  for (const R& r : {
           R{"https://securepubads.g.doubleclick.net/tag/js/gpt.js", "https://www.news-site.com/", "script"},
           R{"https://pagead2.googlesyndication.com/pagead/js/adsbygoogle.js", "https://blog.example.org/", "script"},
           R{"https://www.google-analytics.com/analytics.js", "https://shop.example.com/", "script"},
           R{"https://www.googletagmanager.com/gtag/js?id=G-XXXX", "https://shop.example.com/", "script"},
           R{"https://connect.facebook.net/en_US/fbevents.js", "https://shop.example.com/", "script"},
           R{"https://static.ads-twitter.com/uwt.js", "https://shop.example.com/", "script"},
           R{"https://bat.bing.com/bat.js", "https://shop.example.com/", "script"},
           R{"https://cdn.taboola.com/libtrc/site/loader.js", "https://news.example.com/", "script"},
           R{"https://www.example.com/ads/banners/728x90.gif", "https://www.example.com/", "image"},
           R{"https://www.example.com/ads/custom_ads.js", "https://www.example.com/", "script"},
       }) {
    const auto v = engine_->check(r.url, r.source, r.type);
    ASSERT_TRUE(v) << r.url;
    EXPECT_TRUE(v->blocked()) << r.url;
  }
}

TEST_F(Corpus, AllowsFirstPartyPageRequests) {
  struct R {
    const char* url;
    const char* source;
    const char* type;
  };
  for (const R& r : {
           R{"https://www.wikipedia.org/", "", "document"},
           R{"https://en.wikipedia.org/w/load.php?lang=en&modules=site.styles", "https://en.wikipedia.org/wiki/Main_Page", "stylesheet"},
           R{"https://github.com/assets/app.js", "https://github.com/", "script"},
           R{"https://www.debian.org/Pics/openlogo-50.png", "https://www.debian.org/", "image"},
           R{"https://news.example.com/article/42", "https://news.example.com/", "document"},
           R{"https://cdn.jsdelivr.net/npm/preact@10/dist/preact.min.js", "https://app.example.com/", "script"},
       }) {
    const auto v = engine_->check(r.url, r.source, r.type);
    ASSERT_TRUE(v) << r.url;
    EXPECT_FALSE(v->blocked()) << r.url << " blocked by " << v->filter;
  }
}

TEST_F(Corpus, CosmeticsForAPageAreValidCss) {
  const auto c = engine_->cosmetic("https://www.youtube.com/watch?v=x");
  EXPECT_FALSE(c.hide_selectors.empty());
  for (const auto& s : c.hide_selectors) EXPECT_TRUE(is_valid_css_selector(s)) << s;
}

}  // namespace
}  // namespace corvane::filter
