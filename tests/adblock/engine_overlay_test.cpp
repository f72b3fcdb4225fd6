// The whitelist's engine beside the lists' one answers every check and cosmetic lookup as one
// engine built from the lists followed by the whitelist's file, as the rules were kept before:
// the same verdict, the same rule named, the same selectors and scriptlet.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adblock/engine.hpp"
#include "filter/engine.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Blocking rules for third and first parties, an important rule, a list's own exceptions (one
// for a request, two page-wide ones at different levels of one site, one cosmetic switch), a
// page-wide blocking rule, hide rules and a scriptlet.
constexpr std::string_view kList =
    "||ads.example^\n"
    "||site.example/promo.js\n"
    "||tracker.example^$third-party\n"
    "||news.example/self-ad.js$~third-party\n"
    "||cdn.example/lib.js\n"
    "@@||cdn.example/lib.js$script\n"
    "||list-doc.example/banner.png\n"
    "@@||list-doc.example^$doc\n"
    "@@||sub.list-doc.example^$document\n"
    "||popup.example^$document\n"
    "||important.example^$important\n"
    "/adframe.$subdocument\n"
    "##.ad\n"
    "news.example##.news-ad\n"
    "@@||news.example^$generichide\n"
    "site.example,news.example##+js(set-constant, ads, false)\n";

const std::vector<std::vector<std::string>> kWhitelists = {
    {},
    {"site.example"},
    {"site.example", "news.example"},
    {"list-doc.example"},      // a page-wide exception like the list's, under the same host
    {"sub.list-doc.example"},  // beside the list's for the parent domain
    {"example"},               // a shorter host than every rule of the list names
    {"popup.example", "important.example", "cdn.example"},
    {"dns.google", "tracker.example"},
    {"localhost:8080"},
    {"\xc3\xa9" "cole.example"},  // not a plain host name: filed under its words
};

const std::vector<std::string> kPages = {
    "",
    "https://site.example/",
    "https://www.site.example/a/b?q=1",
    "https://news.example/story",
    "https://list-doc.example/",
    "https://sub.list-doc.example/p",
    "https://other.example/",
    "https://popup.example/",
    "https://important.example/",
    "http://localhost:8080/",
    "https://xn--cole-9oa.example/",
};

struct Request {
  std::string url;
  std::string type;
};

const std::vector<Request> kRequests = {
    {"https://ads.example/ad.js", "script"},
    {"https://site.example/promo.js", "script"},
    {"https://tracker.example/p.gif", "image"},
    {"https://news.example/self-ad.js", "script"},
    {"https://cdn.example/lib.js", "script"},
    {"https://cdn.example/lib.js", "image"},
    {"https://list-doc.example/banner.png", "image"},
    {"https://important.example/x", "xmlhttprequest"},
    {"https://dns.google/dns-query?dns=AAAB", "xmlhttprequest"},
    {"https://dns.google/resolve?name=a", "script"},
    {"https://cdn.example/adframe.html", "subdocument"},
    {"https://clean.example/app.js", "script"},
    {"not a url", "script"},
};

std::string describe(const std::optional<filter::NetworkVerdict>& v) {
  if (!v) return "no verdict";
  return std::string(v->matched ? "matched" : "-") + (v->exception ? " exception" : "") +
         (v->important ? " important" : "") + " filter=" + std::string(v->filter) + " blocking=" +
         std::string(v->blocking_filter);
}

std::string describe(const filter::CosmeticResources& c) {
  std::string out;
  for (const auto& s : c.hide_selectors) out += s + ",";
  return out + " script=" + c.scriptlet;
}

// The one engine the rules were kept in: every file, the whitelist's last.
filter::FilterEngine single_engine(const std::vector<std::string_view>& texts) {
  filter::FilterSet set;
  for (const auto t : texts) set.add_list(t);
  return filter::FilterEngine(set);
}

TEST(WhitelistOverlay, AnswersAsOneEngineOfAllTheFiles) {
  TempDir dir{"corvane-overlay"};
  write_file(dir.path() / "list.txt", std::string(kList));
  AdblockEngine engine(dir.path());
  engine.load_builtin_doh_rules();
  const filter::PageHints hints = filter::PageHints::from_html(R"(<div class="ad news-ad">)");
  std::size_t compared = 0;
  for (const auto& domains : kWhitelists) {
    SCOPED_TRACE("whitelist: " + (domains.empty() ? std::string("(none)") : domains.front()));
    engine.set_whitelist(domains);
    const auto pair = engine.current();
    ASSERT_EQ(pair->whitelist != nullptr, !domains.empty());
    const std::string rules = whitelist_engine_rules(whitelist_rules(domains));
    const filter::FilterEngine single = single_engine({kList, BUILTIN_DOH_RULES, rules});
    for (const auto& page : kPages) {
      auto same = [&](const std::string& url, const std::string& source, const std::string& type) {
        const auto want = single.check(url, source, type);
        const auto got = pair->check(url, source, type);
        EXPECT_EQ(describe(got), describe(want)) << url << " from " << source << " (" << type << ")";
        ++compared;
      };
      for (const auto& r : kRequests) same(r.url, page, r.type);
      if (page.empty()) continue;
      same(page, "", "document");
      same(page, page, "document");
      same(page, "https://other.example/", "subdocument");
      EXPECT_EQ(describe(pair->cosmetic(page)), describe(single.cosmetic(page))) << page;
      EXPECT_EQ(describe(pair->cosmetic(page, &hints)), describe(single.cosmetic(page, &hints))) << page;
    }
  }
  EXPECT_GT(compared, 1000u);
}

// The whitelist's exceptions do the work the table above compares: a request to a whitelisted
// domain passes from any page, a whitelisted page loads what the lists block and gets no
// cosmetic rule, but the important rules still apply; and where the list's own page-wide
// exception and the whitelist's both cover a page, the rule named is the one the single engine
// names (for the same host, the list's).
TEST(WhitelistOverlay, TheCasesTheTableRestsOn) {
  TempDir dir{"corvane-overlay"};
  write_file(dir.path() / "list.txt", std::string(kList));
  AdblockEngine engine(dir.path());
  engine.load_builtin_doh_rules();
  engine.set_whitelist({"site.example", "list-doc.example", "example"});
  const auto v = engine.check_network_request("https://ads.example/ad.js", "https://site.example/", "script");
  EXPECT_TRUE(v.matched);
  EXPECT_TRUE(v.exception);
  EXPECT_EQ(v.filter, "@@||example^");  // a request to a whitelisted domain, from any page
  EXPECT_TRUE(engine.check_network_request("https://dns.google/dns-query", "https://site.example/", "xmlhttprequest")
                  .blocked());
  EXPECT_TRUE(engine.get_cosmetic_filters("https://site.example/", R"(<p class="ad">)").hide_selectors.empty());

  engine.set_whitelist({"list-doc.example"});
  const auto tie = engine.check_network_request("https://ads.example/ad.js", "https://list-doc.example/", "script");
  EXPECT_EQ(tie.filter, "@@||list-doc.example^$doc");  // the list's, filed first under the host
  const auto sub = engine.check_network_request("https://ads.example/ad.js", "https://sub.list-doc.example/", "script");
  EXPECT_TRUE(sub.exception);
  EXPECT_EQ(sub.filter, "@@||list-doc.example^$doc");  // the parent's before the page's own
  // Nothing blocked: no exception is reported, whitelisted page or not.
  const auto clean = engine.check_network_request("https://clean.example/a.js", "https://list-doc.example/", "script");
  EXPECT_FALSE(clean.matched);
  EXPECT_FALSE(clean.exception);
  EXPECT_FALSE(clean.filter);
}

}  // namespace
}  // namespace corvane::adblock
