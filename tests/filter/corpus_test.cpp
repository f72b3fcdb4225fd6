// The engine on the real EasyList and EasyPrivacy shipped by Debian (local files, no network).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "filter/engine.hpp"

namespace corvane::filter {
namespace {

// The lists as the Debian uBlock Origin package installs them; when easylist.txt is absent here,
// every Corpus test is skipped.
const char* kDir = "/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist/";

std::string read(const std::string& path) {
  // The file is read in binary mode, so each list reaches add_list byte for byte as it stands on
  // disk.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Corpus : public ::testing::Test {
 protected:
  // The engine is built once and shared by every test of the suite. Only easylist.txt is checked
  // for; when it is missing, engine_ stays null, and SetUp turns that into a skip.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(std::string(kDir) + "easylist.txt")) return;
    FilterSet set;
    set.add_list(read(std::string(kDir) + "easylist.txt"));
    set.add_list(read(std::string(kDir) + "easyprivacy.txt"));
    // The line count is taken from the set before the engine is built, so the dropped-rule bound
    // below can be measured against it.
    lines_ = set.line_count();
    engine_ = new FilterEngine(set);
  }
  // When setup returned early, engine_ is null, and deleting a null pointer does nothing.
  static void TearDownTestSuite() { delete engine_; }
  void SetUp() override {
    // Skipping in SetUp means no test body ever dereferences a null engine_.
    if (!engine_) GTEST_SKIP() << "webext-ublock-origin-chromium is not installed (scripts/setup installs it)";
  }
  static FilterEngine* engine_;
  static std::size_t lines_;
};
FilterEngine* Corpus::engine_ = nullptr;
std::size_t Corpus::lines_ = 0;

// These are loose bounds on the real lists: for example, 120000 lines allow at most 11999 dropped
// rules, because fewer than one line in ten may be dropped.
TEST_F(Corpus, LoadsWithMostRulesAccepted) {
  const EngineStats s = engine_->stats();
  EXPECT_GT(lines_, 100000u);
  EXPECT_GT(s.network_rules, 50000u);
  EXPECT_GT(s.cosmetic_rules, 10000u);
  EXPECT_LT(s.dropped_rules, lines_ / 10);
}

// Each request is checked as a resource of the given type loaded from the given page, so
// third-party and type options in the lists can apply.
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
    // check returns an empty optional when it gets no verdict for the URL; the ASSERT stops the
    // test there rather than reading an empty result.
    const auto v = engine_->check(r.url, r.source, r.type);
    ASSERT_TRUE(v) << r.url;
    EXPECT_TRUE(v->blocked()) << r.url;
  }
}

// A top-level document is checked with an empty source, since no page loaded it.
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
    // On failure the message names the rule that matched, through v->filter.
    EXPECT_FALSE(v->blocked()) << r.url << " blocked by " << v->filter;
  }
}

TEST_F(Corpus, CosmeticsForAPageAreValidCss) {
  // The cosmetic query for a watch page must find at least one hiding selector in the real lists.
  const auto c = engine_->cosmetic("https://www.youtube.com/watch?v=x");
  EXPECT_FALSE(c.hide_selectors.empty());
  // Every returned selector must pass the same CSS check that css_test exercises, so nothing a
  // browser would reject is handed on.
  for (const auto& s : c.hide_selectors) EXPECT_TRUE(is_valid_css_selector(s)) << s;
}

// Lines of the shipped lists (as they stand there) that use what the engine does not implement:
// each must be counted as dropped, never read as some other rule that can match.
TEST(CorpusLines, UnsupportedLinesAreDroppedNotMisread) {
  // Each line comes from the shipped lists and uses an option or a form the engine does not
  // implement: header=, ipaddress=, subframe-only '>>' hosts, or regular-expression domains.
  for (const char* line : {
      // ublock/filters.min.txt: an option value holding '/' and '$' (header=)
      R"L(/^https:\/\/[-a-z]{8,}\.com\/[f-i][-0-9A-Z_a-z]{2,}\/[0-9A-Za-z][-\/0-9A-Z_a-z]{118,132}$/$script,xhr,3p,match-case,to=com,method=get,header=X-Request-ID:/^[0-9a-f]{32}$/)L",
      // ublock/privacy.min.txt: a header= value holding a comma
      R"L(/^https:\/\/[0-9a-z]{7,25}\.com\/(?:assets|build|bundles|chunks|dist|files|j|public|scripts|static)?\/?(?:js\/)?[_0-9a-z]{6,16}\/?[_0-9a-z]{5,120}(?:[-.](?:app|bundle|ma?in|module|prod|index|v\d|vendor))?(?:\.js)?$/$script,3p,match-case,to=com|~adatoolbar.com|~aswpsdkus.com|~chimpstatic.com|~clickiocmp.com|~mojirater.com|~polldaddy.com|~squareoffs.com|~succeedscene.com|~tallysight.com|~veraviews.com,header=via:/, 1\.1 google$/)L",
      // ublock/filters.min.txt: an ipaddress= value
      R"L(/^https:\/\/[-a-z]{8,}\.com\/[f-i][-0-9A-Z_a-z]{2,}\/[0-9A-Za-z][-\/0-9A-Z_a-z]{118,132}$/$script,xhr,3p,match-case,to=com,method=get,ipaddress=/^1[7-9]2\.24[03]\.\d{2,3}\.\d{2,3}$/)L",
      // ublock/privacy.min.txt: an ipaddress= value after redirect=
      R"L(/^https:\/\/[0-9a-z]{7,25}\.com\/(?:(?:assets|build|bundles|chunks|dist|files|j|public|scripts|static)\/(?:js\/)?)?[_0-9a-z]{6,16}\/?[_0-9a-z]{5,120}(?:[-.](?:app|bundle|ma?in|module|prod|index|v\d|vendor))?(?:\.js)?$/$script,3p,match-case,to=com|~adatoolbar.com|~aswpsdkus.com|~chimpstatic.com|~clickiocmp.com|~mojirater.com|~polldaddy.com|~squareoffs.com|~succeedscene.com|~tallysight.com|~veraviews.com,redirect=noopjs,ipaddress=/^(3[45]\.\d+\.\d{2,3}\.\d{2,3}|2600:1901:0:[a-f0-9]{3,4}::1)$/)L",
      // ublock/unbreak.min.txt: a scriptlet for subframes only
      R"L(cbsnews.com>>##+js(no-fetch-if, v.fwmrm.net/ad/g/, war:noop-vmap1.xml))L",
      // ublock/filters.min.txt: several hosts, all for subframes only
      R"L(filemoon.*>>,96ar.com>>,designparty.sx>>,iqksisgw.xyz>>,u6lyxl0w.skin>>,ww9g.com>>,nptsr.live>>,4bct9.live>>,xztgl.com>>,remilf.xyz>>,filehost9.com>>##+js(acs, EventTarget.prototype.addEventListener, delete window))L",
      // ublock/quick-fixes.min.txt: a scriptlet on regular-expression domains starting with a digit
      R"L(0deh.com,26efp.com,2glho.org,58n1.com,5mgz1.com,6jlvu.com,c1z39.com,djx10.org,fu-4u3omzw0.nl,guum5.com,hmt6u.com,imdpu9eq.com,kzjou.com,l455o.com,l8e8.com,l99j.com,mee-cccdoz45.com,my4w.com,qa2h.com,qvzidojm.com,tpz6t.com,tz7z9z0h.com,v1kkm.com,xcoic.com,xo7c.com,z4h4.com,/^moon(?:-[a-z0-9]+)?-embed\.com$/,/^moonfile-[a-z0-9-]+\.com$/,/^[0-9a-z]{5,8}\.(art|cfd|fun|icu|info|live|pro|sbs|world)$/,/^moo-[a-z0-9]+(-[a-z0-9]+)*-mkay\.com$/,/^file-[a-z0-9]+(-[a-z0-9]+)*-(moon|embed)\.com$/,/^fle-[a-z0-9]+(-[a-z0-9]+)*-moo\.com$/,/^filemoon-[a-z0-9]+(?:-[a-z0-9]+)*\.(?:com|xyz)$/##+js(acs, Math.random, parseInt(localStorage['\x))L",
       }) {
    FilterSet set;
    // Each line gets a set of its own, so the counts below belong to that line alone.
    set.add_line(line);
    const FilterEngine engine(set);
    const EngineStats s = engine.stats();
    // Exactly one dropped rule, and no network, cosmetic or scriptlet rule, proves the line was
    // refused whole rather than partly read as a rule that could match.
    EXPECT_EQ(s.dropped_rules, 1u) << line;
    EXPECT_EQ(s.network_rules + s.cosmetic_rules + s.scriptlet_rules, 0u) << line;
  }
}

}  // namespace
}  // namespace corvane::filter
