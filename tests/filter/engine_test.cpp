#include "filter/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::filter {
namespace {

FilterEngine build(std::string_view text) {
  FilterSet set;
  set.add_list(text);
  return FilterEngine(set);
}

struct Case {
  const char* rules;
  const char* url;
  const char* source;
  const char* type;
  bool blocked;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << "rules=[" << c.rules << "] url=" << c.url << " source=" << c.source << " type=" << c.type;
}

class NetworkRules : public ::testing::TestWithParam<Case> {};

TEST_P(NetworkRules, Verdict) {
  const Case& c = GetParam();
  const FilterEngine engine = build(c.rules);
  const auto v = engine.check(c.url, c.source, c.type);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->blocked(), c.blocked);
}

const Case kCases[] = {
    // host anchors
    {"||ads.example.com^", "https://ads.example.com/x.js", "", "script", true},
    {"||example.com^", "https://sub.example.com/", "", "image", true},
    {"||example.com^", "https://notexample.com/", "", "image", false},
    {"||example.com^", "https://example.com.evil.net/", "", "image", false},
    {"||example.com^", "https://example.com:8443/a", "", "image", true},
    {"||example.com/ads/*.gif", "https://example.com/ads/x/y.gif?a", "", "image", true},
    {"||example.com/ads/*.gif", "https://example.com/img/y.gif", "", "image", false},
    // a rule naming a whole host: found by the request's host, whatever else the URL holds
    {"||ads.example.com^", "https://a.b.c.d.e.f.g.h.i.j.k.l.m.ads.example.com/", "", "image", true},
    {"||example.com/ads/", "https://x.org/r?u=https://example.com/ads/", "", "image", false},
    {"||example.com/ads/", "https://EXAMPLE.com/ads/x", "", "image", true},
    {"||example.com:8080/", "https://example.com:8080/x", "", "image", true},
    {"||example.com:8080/", "https://example.com/x", "", "image", false},
    // left / right anchors
    {"|https://track.", "https://track.foo.org/p", "", "image", true},
    {"|https://track.", "https://x.org/?u=https://track.", "", "image", false},
    {"swf|", "https://x.org/movie.swf", "", "object", true},
    {"swf|", "https://x.org/movie.swf?x", "", "object", false},
    // substrings, wildcards, separators
    {"/banner/ad", "https://x.org/banner/ad.png", "", "image", true},
    {"/banner/*/img^", "https://x.org/banner/foo/img?x=1", "", "image", true},
    {"/banner/*/img^", "https://x.org/banner/foo/imgs", "", "image", false},
    {"-ad-banner.", "https://x.org/top-ad-banner.jpg", "", "image", true},
    {"ad.js^", "https://x.org/ad.js", "", "script", true},
    // regular expressions
    {"/\\/ads\\/[0-9]+\\.js/", "https://x.org/ads/123.js", "", "script", true},
    {"/\\/ads\\/[0-9]+\\.js/", "https://x.org/ads/abc.js", "", "script", false},
    {"/\\/ADS\\//$match-case", "https://x.org/ads/a", "", "script", false},
    {"/\\/ADS\\//$match-case", "https://x.org/ADS/a", "", "script", true},
    {"/banner[0-9]/$domain=news.org", "https://cdn.net/banner5", "https://news.org/", "image", true},
    // expressions filed under a literal token, and ones whose literals are optional
    {"/^https?:\\/\\/cdn\\.[a-z]+\\.net\\/pixel\\//", "https://cdn.foo.net/pixel/1", "", "image", true},
    {"/^https?:\\/\\/cdn\\.[a-z]+\\.net\\/pixel\\//", "https://cdn.foo.net/pixels/1", "", "image", false},
    {"/\\/ads?\\/[0-9]+\\//", "https://x.org/ad/123/", "", "image", true},
    {"/\\/track(er)?\\.js$/", "https://x.org/tracker.js", "", "script", true},
    {"/\\/track(er)?\\.js$/", "https://x.org/track.js", "", "script", true},
    {"/[?&]adid=\\d+/", "https://x.org/p?x=1&adid=5", "", "image", true},
    {"/(banner|promo)\\/img/", "https://x.org/promo/img", "", "image", true},
    {"/\\/ADS\\/top/$match-case", "https://x.org/ADS/top", "", "image", true},
    {"/banner[0-9]/$domain=news.org", "https://cdn.net/banner5", "https://other.org/", "image", false},
    // an expression is first checked for the text all its matches contain: optional,
    // repeated, escaped and grouped parts must not count as such text
    {"/\\/pre{0,1}bid\\/[0-9]/$domain=news.org", "https://cdn.net/prbid/1", "https://news.org/", "script", true},
    {"/\\/ad+s\\.js/$domain=news.org", "https://cdn.net/addds.js", "https://news.org/", "script", true},
    {"/\\x2fbanner\\d/$domain=news.org", "https://cdn.net/banner5", "https://news.org/", "image", true},
    {"/(?:[)]|x)ad-slot/$domain=news.org", "https://cdn.net/xad-slot", "https://news.org/", "image", true},
    {"/ad\\x2dserver/$domain=news.org", "https://cdn.net/ad-server", "https://news.org/", "image", true},
    {"/\\/ad\\d\\/slot\\//$domain=news.org", "https://cdn.net/ad1/slot/", "https://news.org/", "image", true},
    {"/\\/\\bpromo\\b\\/x/$domain=news.org", "https://cdn.net/promo/x", "https://news.org/", "image", true},
    {"/\\/track([)]x)pixel\\//$domain=news.org", "https://cdn.net/track)xpixel/", "https://news.org/", "image", true},
    {"/\\/adü?server\\//$domain=news.org", "https://cdn.net/adserver/", "https://news.org/", "image", true},
    {"/\\/BANNER\\/top/$domain=news.org", "https://cdn.net/Banner/Top", "https://news.org/", "image", true},
    {"/(?i)\\/ADS\\/top/$match-case,domain=news.org", "https://cdn.net/ads/top", "https://news.org/", "image", true},
    {"/\\/ADS\\/top/$match-case,domain=news.org", "https://cdn.net/ads/top", "https://news.org/", "image", false},
    {"/^https:\\/\\/[a-z]{8}\\.com\\/400\\/\\d{3}$/$script,to=com", "https://abcdefgh.com/400/123", "", "script", true},
    {"/^https:\\/\\/[a-z]{8}\\.com\\/400\\/\\d{3}$/$script,to=com", "https://abcdefgh.com/401/123", "", "script", false},
    // escapes and groups must not give an expression a word its URLs lack: it would be filed
    // under that word and never tried
    {"/ad\\x2dserver/", "https://x.com/ad-server", "", "image", true},
    {"/\\/ad\\x2dserver\\//", "https://x.com/ad-server/", "", "image", true},
    {"/\\/\\x61ds\\/top\\//", "https://x.com/ads/top/", "", "image", true},
    {"/\\/ad\\w\\/slot\\//", "https://x.com/adx/slot/", "", "image", true},
    {"/\\/ad\\S\\/slot\\//", "https://x.com/ad-/slot/", "", "image", true},
    {"/\\/\\bpromo\\b\\/x\\//", "https://x.com/promo/x/", "", "image", true},
    {"/\\/track([)]x)pixel\\//", "https://x.com/track)xpixel/", "", "image", true},
    {"/\\/adü?server\\//", "https://x.com/adserver/", "", "image", true},
    // expressions without a usable word: one anchored at the start of the URL, one where the
    // '^' binds only the first alternative
    {"/^https:\\/\\/[a-z]+\\.org\\/ad[0-9]/", "https://x.org/ad1", "", "image", true},
    {"/^https:\\/\\/[a-z]+\\.org\\/ad[0-9]/", "https://y.net/?u=https://x.org/ad1", "", "image", false},
    {"/^https:\\/\\/a\\.org\\/|[a-z]banner[0-9]/", "https://x.org/xbanner1", "", "image", true},
    {"/^(?:https:\\/\\/a\\.org\\/|[a-z]banner[0-9])/", "https://x.org/xbanner1", "", "image", false},
    // a '$' ending the expression is not where the options start
    {"/\\/ads\\.js$/$script", "https://x.org/ads.js", "", "script", true},
    {"/\\/ads\\.js$/$script", "https://x.org/ads.js", "", "image", false},
    {"/\\.org\\/$/$image,domain=a.org|b.org", "https://x.org/", "https://b.org/", "image", true},
    {"/\\.org\\/$/$image,domain=a.org|b.org", "https://x.org/", "https://c.org/", "image", false},
    // match-case
    {"/BannerAd.$match-case", "https://x.org/bannerad.gif", "", "image", false},
    {"/BannerAd.$match-case", "https://x.org/BannerAd.gif", "", "image", true},
    {"/BannerAd.", "https://x.org/BANNERAD.gif", "", "image", true},
    // resource types, negation, aliases
    {"||cdn.org^$script", "https://cdn.org/a.js", "", "script", true},
    {"||cdn.org^$script", "https://cdn.org/a.png", "", "image", false},
    {"||cdn.org^$~script", "https://cdn.org/a.js", "", "script", false},
    {"||cdn.org^$~script", "https://cdn.org/a.png", "", "image", true},
    {"||cdn.org^$xhr", "https://cdn.org/api", "", "xmlhttprequest", true},
    {"||cdn.org^$css", "https://cdn.org/a.css", "", "stylesheet", true},
    {"||cdn.org^$frame", "https://cdn.org/f", "", "iframe", true},
    {"||cdn.org^$subdocument", "https://cdn.org/f", "", "subdocument", true},
    {"||cdn.org^$media", "https://cdn.org/v", "", "video", true},
    {"||cdn.org^$ping", "https://cdn.org/b", "", "ping", true},
    {"||cdn.org^$font", "https://cdn.org/f.woff", "", "font", true},
    {"||cdn.org^$websocket", "wss://cdn.org/s", "", "websocket", true},
    {"||cdn.org^$other", "https://cdn.org/s", "", "something-new", true},
    {"||cdn.org^$object", "https://cdn.org/o", "", "embed", true},
    {"||cdn.org^$all", "https://cdn.org/", "", "document", true},
    {"||cdn.org^$document", "https://cdn.org/", "", "document", true},
    {"||cdn.org^$doc", "https://cdn.org/a.js", "", "script", false},
    {"/ads/", "https://x.org/ads/", "", "document", false},
    {"||tracker.org^", "https://tracker.org/", "", "document", true},
    // party
    {"||t.net^$third-party", "https://t.net/p", "https://site.org/", "image", true},
    {"||t.net^$third-party", "https://t.net/p", "https://www.t.net/", "image", false},
    {"||t.net^$3p", "https://a.t.net/p", "https://b.t.net/", "image", false},
    {"||t.net^$~third-party", "https://t.net/p", "https://t.net/", "image", true},
    {"||t.net^$1p", "https://t.net/p", "https://site.org/", "image", false},
    {"||t.net^$~1p", "https://t.net/p", "https://site.org/", "image", true},
    {"||t.net^$third-party", "https://t.co.uk/p", "https://t.net/", "image", false},
    {"||a.co.uk^$third-party", "https://a.co.uk/p", "https://b.co.uk/", "image", true},
    // domain= / from=, negation and entities
    {"/ad.js$domain=site.org", "https://x.net/ad.js", "https://www.site.org/", "script", true},
    {"/ad.js$domain=site.org", "https://x.net/ad.js", "https://other.org/", "script", false},
    {"/ad.js$domain=site.org", "https://x.net/ad.js", "", "script", false},
    {"/ad.js$domain=~site.org", "https://x.net/ad.js", "https://site.org/", "script", false},
    {"/ad.js$domain=~site.org", "https://x.net/ad.js", "https://other.org/", "script", true},
    {"/ad.js$domain=site.org|~www.site.org", "https://x.net/ad.js", "https://www.site.org/", "script", false},
    {"/ad.js$domain=site.org|~www.site.org", "https://x.net/ad.js", "https://m.site.org/", "script", true},
    {"/ad.js$from=google.*", "https://x.net/ad.js", "https://www.google.co.uk/", "script", true},
    {"/ad.js$from=google.*", "https://x.net/ad.js", "https://google.example.org/", "script", false},
    {"$script,domain=site.org", "https://x.net/a.js", "https://site.org/", "script", true},
    {"$script,domain=site.org", "https://x.net/a.png", "https://site.org/", "image", false},
    // to= and denyallow=
    {"*$script,to=bad.net|~ok.bad.net", "https://a.bad.net/x.js", "https://site.org/", "script", true},
    {"*$script,to=bad.net|~ok.bad.net", "https://ok.bad.net/x.js", "https://site.org/", "script", false},
    {"*$script,3p,denyallow=cdn.net,domain=site.org", "https://cdn.net/x.js", "https://site.org/", "script", false},
    {"*$script,3p,denyallow=cdn.net,domain=site.org", "https://evil.net/x.js", "https://site.org/", "script", true},
    // exceptions
    {"||ads.org^\n@@||ads.org/ok^", "https://ads.org/ok/1", "", "image", false},
    {"||ads.org^\n@@||ads.org/ok^", "https://ads.org/no/1", "", "image", true},
    {"||ads.org^\n@@||ads.org^$script", "https://ads.org/a", "", "image", true},
    {"||ads.org^\n@@||site.org^$document", "https://ads.org/a", "https://site.org/page", "image", false},
    {"||ads.org^\n@@||site.org^$generichide", "https://ads.org/a", "https://site.org/page", "image", true},
    // important beats exceptions
    {"||dns.example^$xmlhttprequest,important\n@@||dns.example^", "https://dns.example/dns-query", "", "xmlhttprequest", true},
    {"||dns.example^$xmlhttprequest,important\n@@||dns.example^", "https://dns.example/dns-query", "", "image", false},
    {"||ads.org^$important\n@@||site.org^$document", "https://ads.org/a", "https://site.org/", "image", true},
    // badfilter
    {"||ads.org^$third-party\n||ads.org^$third-party,badfilter", "https://ads.org/a", "https://s.org/", "image", false},
    {"||ads.org^\n||ads.org^$badfilter", "https://ads.org/a", "", "image", false},
    {"||ads.org^$script\n||ads.org^$badfilter", "https://ads.org/a", "", "script", true},
    // unsupported options drop the whole rule instead of blocking more
    {"||ads.org^$csp=script-src 'none'", "https://ads.org/a", "", "document", false},
    {"||ads.org^$removeparam=utm", "https://ads.org/a?utm=1", "", "image", false},
    {"||ads.org^$popup", "https://ads.org/a", "", "document", false},
    {"||ads.org^$redirect-rule=noop.js", "https://ads.org/a.js", "", "script", false},
    {"||ads.org^$script,redirect=noop.js", "https://ads.org/a.js", "", "script", true},
    {"*$unknownoption", "https://x.org/", "", "image", false},
    // hosts files
    {"0.0.0.0 ads.host.net\n127.0.0.1 localhost", "https://ads.host.net/x", "", "image", true},
    {"0.0.0.0 ads.host.net", "https://sub.ads.host.net/x", "", "image", true},
    {"0.0.0.0 localhost", "https://localhost/", "", "image", false},
    {"::1 a.org b.org # trailing comment", "https://b.org/", "", "image", true},
    {"1:2:3 a.org", "https://a.org/", "", "image", false},  // not an address: not a hosts line
    // !#if blocks: unknown tokens are false
    {"!#if env_firefox\n||ads.org^\n!#endif", "https://ads.org/", "", "image", false},
    {"!#if !env_firefox\n||ads.org^\n!#endif", "https://ads.org/", "", "image", true},
    {"!#if env_firefox\n||a.org^\n!#else\n||ads.org^\n!#endif", "https://ads.org/", "", "image", true},
    {"!#if (cap_x || env_y) && !z\n||ads.org^\n!#endif", "https://ads.org/", "", "image", false},
    // comments and cosmetic lines never block
    {"! ||ads.org^\n[Adblock Plus 2.0]\n# hosts comment", "https://ads.org/", "", "image", false},
    {"ads.org##.banner", "https://ads.org/", "", "image", false},
    // IDN host rule
    {"||bücher.example^", "https://xn--bcher-kva.example/", "", "image", true},
    // the host of a URL: after the last '@' of the authority, which ends at '/', '?' or '#'
    {"||evil.com^", "https://user@evil.com/", "", "image", true},
    {"||evil.com^", "https://a@b:pw@evil.com:8080/x", "", "image", true},
    {"||evil.com^", "https://evil.com@good.com/", "", "image", false},
    {"||evil.com^", "https://good.com/?u=me@evil.com", "", "image", false},
    {"||evil.com^", "https://good.com#@evil.com", "", "image", false},
    {"||evil.com^", "https://good.com/p@evil.com/", "", "image", false},
    {"||evil.com^", "https://evil.com?x@y", "", "image", true},
    {"||evil.com^$third-party", "https://evil.com/a", "https://u@good.com/", "image", true},
    {"||evil.com^$third-party", "https://evil.com/a", "https://u@evil.com/", "image", false},
    // expressions with no rare word run together in one automaton per type; one whose
    // certain text is missing from the URL cannot match, in the case the expression compares
    {"/\\/STATIC\\/[0-9]+\\/IMAGES\\//", "https://x.org/Static/12/Images/a.png", "", "image", true},
    {"/\\/STATIC\\/[0-9]+\\/IMAGES\\//", "https://x.org/static/12/img/a.png", "", "image", false},
    {"/\\/STATIC\\/[0-9]+\\/IMAGES\\//$match-case", "https://x.org/STATIC/1/IMAGES/a", "", "image", true},
    {"/\\/STATIC\\/[0-9]+\\/IMAGES\\//$match-case", "https://x.org/static/1/images/a", "", "image", false},
    {"/^https:\\/\\/[a-z]+\\.org\\/ad[0-9]/\n/\\/static\\/[0-9]+\\.js/", "https://x.org/static/9.js", "", "image", true},
    {"/^https:\\/\\/[a-z]+\\.org\\/ad[0-9]/\n/\\/static\\/[0-9]+\\.js/", "https://x.org/ad7", "", "image", true},
    {"/^https:\\/\\/[a-z]+\\.org\\/ad[0-9]/\n/\\/static\\/[0-9]+\\.js/", "https://x.org/static/x.js", "", "image", false},
    {"/[0-9]{3}[a-z]{3}[0-9]{3}/", "https://x.org/123abc456", "", "image", true},
    // a host pattern's first character decides only where it is a literal one
    {"||*.example.com^", "https://a.example.com/", "", "image", true},
    {"||ADS.example.com^$match-case", "https://ADS.example.com/", "", "image", true},
    {"||ADS.example.com^$match-case", "https://ads.example.com/", "", "image", false},
    {"||ads.example.com^$domain=news.org", "https://ads.example.com/", "https://news.org/", "image", true},
    {"||ads.example.com^$domain=news.org", "https://ads.example.com/", "https://blog.org/", "image", false},
};

INSTANTIATE_TEST_SUITE_P(Table, NetworkRules, ::testing::ValuesIn(kCases));

TEST(FilterEngine, EmptyEngineMatchesNothing) {
  const FilterEngine engine;
  const auto v = engine.check("https://ads.example.com/ad.js", "", "script");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->matched);
  EXPECT_FALSE(v->exception);
  EXPECT_TRUE(v->filter.empty());
  const auto c = engine.cosmetic("https://example.com/");
  EXPECT_TRUE(c.hide_selectors.empty());
  EXPECT_TRUE(c.scriptlet.empty());
}

TEST(FilterEngine, UnparsableUrlGivesNoVerdict) {
  const FilterEngine engine = build("*");
  EXPECT_FALSE(engine.check("not a url", "", "other"));
  EXPECT_FALSE(engine.check("https:///path", "", "other"));
  EXPECT_FALSE(engine.check("", "", "other"));
}

TEST(FilterEngine, VerdictNamesTheDecidingRule) {
  const FilterEngine engine = build("||ads.org^$third-party\n@@||ads.org/ok^\n||doh.net/dns-query$xmlhttprequest,important");
  auto v = engine.check("https://ads.org/x", "https://site.org/", "image");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->blocked());
  EXPECT_EQ(v->filter, "||ads.org^$third-party");
  v = engine.check("https://ads.org/ok/1", "https://site.org/", "image");
  EXPECT_TRUE(v->matched);
  EXPECT_TRUE(v->exception);
  EXPECT_EQ(v->filter, "@@||ads.org/ok^");
  EXPECT_EQ(v->blocking_filter, "||ads.org^$third-party");
  v = engine.check("https://doh.net/dns-query?dns=x", "", "xmlhttprequest");
  EXPECT_TRUE(v->important);
  EXPECT_EQ(v->filter, "||doh.net/dns-query$xmlhttprequest,important");
}

TEST(FilterEngine, WhitelistExceptionKeepsMatchedAndSetsException) {
  FilterSet set;
  set.add_list("||tracker.example^\n");
  set.add_list("@@||tracker.example^");
  const FilterEngine engine(set);
  const auto v = engine.check("https://tracker.example/p.gif", "https://news.org/", "image");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->matched);
  EXPECT_TRUE(v->exception);
  EXPECT_FALSE(v->blocked());
}

TEST(FilterEngine, PageExceptionIsAnsweredByEachEngineForItself) {
  // One page asks two engines in turn (and a rebuilt engine may take the old one's memory):
  // each answers from its own rules.
  const char* url = "https://ads.net/banner.png";
  const char* page = "https://news.org/story";
  for (int round = 0; round < 3; ++round) {
    {
      const FilterEngine excepted = build("||ads.net^\n@@||news.org^$document");
      EXPECT_FALSE(excepted.check(url, page, "image")->blocked());
    }
    const FilterEngine plain = build("||ads.net^");
    EXPECT_TRUE(plain.check(url, page, "image")->blocked());
  }
}

TEST(FilterEngine, IfBlockDoesNotReachIntoTheNextList) {
  FilterSet set;
  set.add_list("!#if env_never\n||a.org^\n");  // unterminated
  set.add_list("||b.org^\n");
  const FilterEngine engine(set);
  EXPECT_FALSE(engine.check("https://a.org/", "", "image")->matched);
  EXPECT_TRUE(engine.check("https://b.org/", "", "image")->matched);
}

TEST(FilterEngine, ByteOrderMarkIsStripped) {
  const FilterEngine engine = build("\xEF\xBB\xBF||bom.org^\n");
  EXPECT_TRUE(engine.check("https://bom.org/", "", "image")->matched);
}

TEST(FilterEngine, ManyRulesUnderOneTokenStillResolve) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "||host" + std::to_string(i) + ".ads.net^\n";
  text += "/generic-ad-path/\n";
  const FilterEngine engine = build(text);
  EXPECT_TRUE(engine.check("https://host1999.ads.net/", "", "image")->matched);
  EXPECT_TRUE(engine.check("https://sub.host7.ads.net/x", "", "image")->matched);
  EXPECT_FALSE(engine.check("https://host2000.ads.net/", "", "image")->matched);
  EXPECT_TRUE(engine.check("https://x.org/generic-ad-path/1", "", "image")->matched);
}

// Rules naming one host are filed under the host and a token of their path; each must still
// be found whatever the token's place, and only where the whole pattern matches.
TEST(FilterEngine, RulesOfABusyHostAreFoundByTheirPath) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "||cdn.example.net/npm/pkg" + std::to_string(i) + "/\n";
  text +=
      "||cdn.example.net/npm/adlib-core/\n"
      "@@||cdn.example.net/npm/adlib-core/ok/\n"
      "||cdn.example.net^*/fp.min.js\n"
      "||cdn.example.net/js^slotx\n"
      "||cdn.example.net/lib/*/fpx.js\n"
      "||cdn.example.net/npm/trk\n"
      "||example.com:8080/ads/\n";
  const FilterEngine engine = build(text);
  struct Expect {
    const char* url;
    const char* filter;  // the deciding rule; empty when nothing matches
    bool blocked;
  };
  const Expect cases[] = {
      {"https://cdn.example.net/npm/pkg49/x.js", "||cdn.example.net/npm/pkg49/", true},
      {"https://a.b.cdn.example.net/npm/adlib-core/x.js", "||cdn.example.net/npm/adlib-core/", true},
      {"https://cdn.example.net/npm/adlib-core/ok/x.js", "@@||cdn.example.net/npm/adlib-core/ok/", false},
      // the token after '*' or '^' may be in the query string
      {"https://cdn.example.net/x?y=/fp.min.js", "||cdn.example.net^*/fp.min.js", true},
      {"https://cdn.example.net/js?slotx=1", "||cdn.example.net/js^slotx", true},
      {"https://cdn.example.net/lib/a?b=/fpx.js", "||cdn.example.net/lib/*/fpx.js", true},
      // a token at the pattern's end may continue in the URL
      {"https://cdn.example.net/npm/trkr.js", "||cdn.example.net/npm/trk", true},
      {"https://example.com:8080/ads/1", "||example.com:8080/ads/", true},
      {"https://example.com/ads/1", "", false},
      {"https://cdn.example.net/x?u=/npm/pkg3/", "", false},
      {"https://other.net/npm/pkg3/", "", false},
  };
  for (const Expect& c : cases) {
    const auto v = engine.check(c.url, "", "script");
    ASSERT_TRUE(v.has_value()) << c.url;
    EXPECT_EQ(v->filter, c.filter) << c.url;
    EXPECT_EQ(v->blocked(), c.blocked) << c.url;
  }
}

// ----- cosmetics

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Cosmetic, GenericSpecificAndExceptions) {
  const FilterEngine engine = build(
      "##.ad-slot > div\n"
      "##[id^=\"div-gpt-ad\"]\n"
      "news.org##.sponsored\n"
      "~shop.news.org,news.org##.promo\n"
      "news.org#@#.ad-slot > div\n"
      "#@#.never\n"
      "##.never\n"
      "google.*##.g-ad\n");
  EXPECT_EQ(sorted(engine.cosmetic("https://other.org/").hide_selectors),
            (std::vector<std::string>{".ad-slot > div", "[id^=\"div-gpt-ad\"]"}));
  EXPECT_EQ(sorted(engine.cosmetic("https://www.news.org/a").hide_selectors),
            (std::vector<std::string>{".promo", ".sponsored", "[id^=\"div-gpt-ad\"]"}));
  EXPECT_EQ(sorted(engine.cosmetic("https://shop.news.org/").hide_selectors),
            (std::vector<std::string>{".sponsored", "[id^=\"div-gpt-ad\"]"}));
  const auto g = engine.cosmetic("https://www.google.de/search").hide_selectors;
  EXPECT_NE(std::find(g.begin(), g.end(), ".g-ad"), g.end());
}

TEST(Cosmetic, InvalidSelectorsAreDroppedOneByOne) {
  const FilterEngine engine = build(
      "site.org##.ok\n"
      "site.org##.box:has-text(Sponsored)\n"
      "site.org##div:-abp-contains(ad)\n"
      "site.org##.x:style(display: none)\n"
      "site.org#?#.y:xpath(//div)\n"
      "site.org##^script:has-text(ad)\n"
      "site.org#$#body { overflow: auto }\n"
      "site.org##.z:remove()\n"
      "site.org##.w:upward(2)\n"
      "site.org##div:has(> .ad)\n");
  EXPECT_EQ(sorted(engine.cosmetic("https://site.org/").hide_selectors),
            (std::vector<std::string>{".ok", "div:has(> .ad)"}));
  EXPECT_GE(engine.stats().dropped_rules, 8u);
}

TEST(Cosmetic, PageExceptionOptions) {
  const FilterEngine engine = build(
      "##div.generic\n"
      "a.org,b.org,c.org,d.org##.specific\n"
      "a.org##+js(nowebrtc)\n"
      "@@||a.org^$generichide\n"
      "@@||b.org^$specifichide\n"
      "@@||c.org^$elemhide\n"
      "@@||d.org^$document\n");
  EXPECT_EQ(engine.cosmetic("https://a.org/").hide_selectors, std::vector<std::string>{".specific"});
  EXPECT_FALSE(engine.cosmetic("https://a.org/").scriptlet.empty());
  EXPECT_EQ(engine.cosmetic("https://b.org/").hide_selectors, std::vector<std::string>{"div.generic"});
  EXPECT_TRUE(engine.cosmetic("https://c.org/").hide_selectors.empty());
  const auto d = engine.cosmetic("https://d.org/");
  EXPECT_TRUE(d.hide_selectors.empty());
  EXPECT_TRUE(d.scriptlet.empty());
}

TEST(Cosmetic, ClassAndIdRulesNeedPageHints) {
  const FilterEngine engine = build("##.adbox\n###top-ad\n##.unused\n");
  EXPECT_TRUE(engine.cosmetic("https://x.org/").hide_selectors.empty());
  const std::string html = R"(<div class="wrap adbox big"><p id="top-ad">x</p><span class='other'></span>)";
  const PageHints hints = PageHints::from_html(html);
  EXPECT_EQ(sorted(engine.cosmetic("https://x.org/", &hints).hide_selectors),
            (std::vector<std::string>{"#top-ad", ".adbox"}));
}

TEST(Scriptlets, RulesExceptionsAndUnknownNames) {
  const FilterEngine engine = build(
      "site.org##+js(set-constant, ads.enabled, false)\n"
      "site.org##+js(aopr, adBlockDetected)\n"
      "site.org##+js(unknown-scriptlet, x)\n"
      "shop.site.org#@#+js(aopr, adBlockDetected)\n"
      "other.org##+js(nowebrtc)\n"
      "other.org#@#+js()\n");
  const std::string s = engine.cosmetic("https://site.org/").scriptlet;
  EXPECT_NE(s.find("\"ads.enabled\", \"false\""), std::string::npos);
  EXPECT_NE(s.find("\"adBlockDetected\""), std::string::npos);
  const std::string shop = engine.cosmetic("https://shop.site.org/").scriptlet;
  EXPECT_NE(shop.find("\"ads.enabled\""), std::string::npos);
  EXPECT_EQ(shop.find("\"adBlockDetected\""), std::string::npos);
  EXPECT_TRUE(engine.cosmetic("https://other.org/").scriptlet.empty());
  EXPECT_TRUE(engine.cosmetic("https://none.org/").scriptlet.empty());
}

}  // namespace
}  // namespace corvane::filter
