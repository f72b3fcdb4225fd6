/*
 * Tests of AdblockEngine and the helpers beside it: how lines are counted, the exact shape of the
 * two built-in texts, how a load from a folder of lists counts lines and when it keeps or replaces
 * the rules, how a whitelist exempts whole sites while the important DoH rules still win, that a
 * reload never exposes a half-built rule set to concurrent readers, and how page text widens
 * cosmetic lookups.
 */
#include "adblock/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adblock/lists.hpp"
#include "support/temp_dir.hpp"

namespace corvane::adblock {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(CountLines, CountsLinesNotRules) {
  // An empty text has no lines, but a lone LF counts as one, and a last line without an LF still
  // counts.
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("\n"), 1u);
  EXPECT_EQ(count_lines("a\nb\nc\n"), 3u);
  // CRLF ends a line like LF: "a", "b", the empty line and the unterminated "d" make 4.
  EXPECT_EQ(count_lines("a\r\nb\r\n\r\nd"), 4u);
  EXPECT_EQ(count_lines("! comment\n\n||x^"), 3u);
}

TEST(BuiltInTexts, HaveTheirExactShape) {
  // Exact sizes and counts pin the built-in text, so any edit to it must be matched here.
  EXPECT_EQ(BUILTIN_DOH_RULES.size(), 1001u);
  EXPECT_EQ(count_lines(BUILTIN_DOH_RULES), 19u);
  EXPECT_TRUE(BUILTIN_DOH_RULES.starts_with(
      "! Built-in DoH endpoint blocking rules (always active)\n"
      "! These prevent browsers from bypassing DNS-level ad blocking via DoH\n"));
  std::size_t dns_query = 0, rules = 0;
  // Each find resumes one past the last match, so every occurrence is counted once.
  for (std::size_t p = 0; (p = BUILTIN_DOH_RULES.find("$xmlhttprequest,important\n", p)) != std::string_view::npos; ++p)
    ++rules;
  for (std::size_t p = 0; (p = BUILTIN_DOH_RULES.find("/dns-query$", p)) != std::string_view::npos; ++p) ++dns_query;
  // 17 of the 19 lines are rules with this suffix; the other two are the comment header checked
  // above.
  EXPECT_EQ(rules, 17u);
  EXPECT_EQ(dns_query, 12u);

  EXPECT_EQ(EMBEDDED_MINIMAL_LIST.size(), 1852u);
  EXPECT_EQ(count_lines(EMBEDDED_MINIMAL_LIST), 92u);
  EXPECT_TRUE(EMBEDDED_MINIMAL_LIST.starts_with("! Title: Quillmesh Embedded Minimal Filter List\n"));
  // 92 lines hold 66 rules, and the engine's stats split them into 56 network and 10 cosmetic with
  // none dropped.
  EXPECT_EQ(count_rules(EMBEDDED_MINIMAL_LIST), 66u);
  filter::FilterSet set;
  set.add_list(EMBEDDED_MINIMAL_LIST);
  const filter::FilterEngine engine(set);
  EXPECT_EQ(engine.stats().network_rules, 56u);
  EXPECT_EQ(engine.stats().cosmetic_rules, 10u);
  EXPECT_EQ(engine.stats().dropped_rules, 0u);
}

TEST(AdblockEngine, FreshEngineBlocksNothing) {
  // The engine is never loaded here, so it has no rules and every answer is empty.
  AdblockEngine engine("/nonexistent");
  const Verdict v = engine.check_network_request("https://doubleclick.net/ad.js", "", "script");
  EXPECT_FALSE(v.matched);
  EXPECT_FALSE(v.exception);
  EXPECT_FALSE(v.filter);
  const CosmeticResult c = engine.get_cosmetic_filters("https://example.com/");
  EXPECT_TRUE(c.hide_selectors.empty());
  EXPECT_TRUE(c.style_rules.empty());
  EXPECT_TRUE(c.scriptlet.empty());
}

TEST(AdblockEngine, LoadCountsLinesOfEveryFile) {
  TempDir dir{"corvane-adblock"};
  write_file(dir.path() / "a.txt", "||one.example^\n! c\n\n");
  write_file(dir.path() / "b.txt", "||two.example^\n||three.example^\n\n||four.example^");  // no final LF
  write_file(dir.path() / "c.txt", "");
  write_file(dir.path() / "d.txt", "\n");
  // A subfolder in the lists folder is not read as a list and adds no lines.
  std::filesystem::create_directory(dir.path() / "subdir");
  AdblockEngine engine(dir.path());
  auto n = engine.load_from_disk();
  ASSERT_TRUE(n) << n.error().describe();
  // a.txt has the rule, the comment and the blank line; b.txt's unterminated last line still
  // counts.
  EXPECT_EQ(*n, 8u);  // 3 + 4 + 0 + 1
  EXPECT_TRUE(engine.check_network_request("https://four.example/", "", "image").matched);
}

TEST(AdblockEngine, MissingFolderOrUnreadableFilesKeepTheRules) {
  TempDir dir{"corvane-adblock"};
  write_file(dir.path() / "a.txt", "||kept.example^\n");
  AdblockEngine engine(dir.path());
  ASSERT_EQ(engine.load_from_disk().value(), 1u);

  std::filesystem::remove(dir.path() / "a.txt");
  write_file(dir.path() / "bad.txt", "||new.example^\n\xff\xfe\n");  // not UTF-8
  // The load counts 0, yet the rule from the removed a.txt still matches, so a load that meets an
  // unreadable file keeps the rules it had.
  EXPECT_EQ(engine.load_from_disk().value(), 0u);
  EXPECT_TRUE(engine.check_network_request("https://kept.example/", "", "image").matched);

  AdblockEngine missing(dir.path() / "nope");
  // A lists folder that does not exist loads as zero lines rather than as an error.
  EXPECT_EQ(missing.load_from_disk().value(), 0u);
}

TEST(AdblockEngine, EmptyFilesReplaceTheRules) {
  TempDir dir{"corvane-adblock"};
  write_file(dir.path() / "a.txt", "||gone.example^\n");
  AdblockEngine engine(dir.path());
  ASSERT_EQ(engine.load_from_disk().value(), 1u);
  write_file(dir.path() / "a.txt", "");
  // Unlike the unreadable case, files that read fine but hold nothing do replace the rules.
  EXPECT_EQ(engine.load_from_disk().value(), 0u);
  EXPECT_FALSE(engine.check_network_request("https://gone.example/", "", "image").matched);
}

// A whitelisted site is exempt as a whole: its pages and everything they load pass, and they
// get no cosmetic rule or scriptlet; requests to it pass from any page. Other pages are filtered
// as before, and the DoH rules win over the exception.
TEST(AdblockEngine, WhitelistExemptsWholeSitesAndDohRulesStillApply) {
  TempDir dir{"corvane-adblock"};
  write_file(dir.path() / "easylist.txt",
             "||ads.example^\n||site.example/promo.js\n##.ad\nsite.example,news.example##+js(set-constant, ads, false)\n"
             "||dns.google^\n");
  AdblockEngine engine(dir.path());
  engine.load_builtin_doh_rules();
  // The built-in DoH rules are written into the lists folder verbatim.
  EXPECT_EQ(testing::read_file(dir.path() / "_builtin_doh_rules.txt"), BUILTIN_DOH_RULES);
  engine.set_whitelist({"site.example", "dns.google"});
  // One @@||host^ rule per domain, joined by LF with no final LF.
  EXPECT_EQ(testing::read_file(dir.path() / "_custom_whitelist.txt"), "@@||site.example^\n@@||dns.google^");

  struct Case {
    const char* url;
    const char* source;
    const char* type;
    bool blocked;
  };
  const Case cases[] = {
      {"https://ads.example/ad.js", "https://site.example/", "script", false},            // third party on the site
      {"https://ads.example/ad.js", "https://www.site.example/a/b", "script", false},     // a subdomain's page
      {"https://site.example/promo.js", "https://site.example/", "script", false},        // first party
      {"https://site.example/", "", "document", false},                                   // the page itself
      {"https://ads.example/ad.js", "https://news.example/", "script", true},             // another site
      {"https://site.example/promo.js", "https://news.example/", "script", false},        // to the site, from another
      {"https://www.site.example/promo.js", "https://news.example/", "subdocument", false},  // a frame of it there
      {"https://site.example/promo.js", "", "script", false},                             // to it, no page known
      {"https://dns.google/lib.js", "https://news.example/", "script", false},            // the list blocks the host
      {"https://ads.example/ad.js", "https://notsite.example/", "script", true},          // not a subdomain
      {"https://ads.example/ad.js", "", "script", true},                                  // no page known
      {"https://dns.google/dns-query?dns=AAAB", "https://site.example/", "xmlhttprequest", true},  // important
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " from " + c.source);
    EXPECT_EQ(engine.check_network_request(c.url, c.source, c.type).blocked(), c.blocked);
  }

  const auto on_site = engine.get_cosmetic_filters("https://site.example/", R"(<div class="ad">)");
  EXPECT_TRUE(on_site.hide_selectors.empty());
  EXPECT_TRUE(on_site.scriptlet.empty());
  const auto elsewhere = engine.get_cosmetic_filters("https://news.example/", R"(<div class="ad">)");
  EXPECT_EQ(elsewhere.hide_selectors, std::vector<std::string>{".ad"});
  EXPECT_FALSE(elsewhere.scriptlet.empty());

  engine.set_whitelist({});
  // An empty whitelist removes its file instead of leaving an empty one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "_custom_whitelist.txt"));
  EXPECT_TRUE(engine.check_network_request("https://ads.example/ad.js", "https://site.example/", "script").blocked());
  EXPECT_FALSE(engine.get_cosmetic_filters("https://site.example/", R"(<div class="ad">)").hide_selectors.empty());
}

TEST(AdblockEngine, ReloadUnderConcurrentChecksIsAtomic) {
  // Two rule sets that differ in every rule: a check sees all of one or all of the other.
  TempDir dir{"corvane-adblock"};
  std::string a, b;
  // 3000 rules per set make a reload slow enough for readers to overlap it.
  for (int i = 0; i < 3000; ++i) {
    a += "||a" + std::to_string(i) + ".example^\n";
    b += "||b" + std::to_string(i) + ".example^\n";
  }
  write_file(dir.path() / "list.txt", a);
  AdblockEngine engine(dir.path());
  ASSERT_TRUE(engine.load_from_disk());
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, checks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // One snapshot serves all three checks, so a reload between them cannot mix rule sets
        // within one iteration.
        const auto snapshot = engine.current();
        const bool first = snapshot->check("https://a0.example/", "", "image")->matched;
        const bool last = snapshot->check("https://a2999.example/", "", "image")->matched;
        const bool other = snapshot->check("https://b1500.example/", "", "image")->matched;
        // Exactly one set must match: first != last means a partial set, first == other means both
        // sets or neither.
        if (first != last || first == other) ++mixed;
        ++checks;
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    // Round 0 writes b and round 9 writes a, so the set left in use at the end is a, as the last
    // check expects.
    write_file(dir.path() / "list.txt", round % 2 ? a : b);
    ASSERT_TRUE(engine.load_from_disk());
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(checks.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_TRUE(engine.check_network_request("https://a5.example/", "", "image").matched);
}

TEST(AdblockEngine, CosmeticsWithPageText) {
  TempDir dir{"corvane-adblock"};
  write_file(dir.path() / "_embedded_minimal.txt", EMBEDDED_MINIMAL_LIST);
  AdblockEngine engine(dir.path());
  ASSERT_TRUE(engine.load_from_disk());
  const auto plain = engine.get_cosmetic_filters("https://news.example/");
  // Without page text only the selectors that need no page hints come back.
  EXPECT_EQ(plain.hide_selectors.size(), 2u);  // the two attribute selectors
  const auto with_page =
      engine.get_cosmetic_filters("https://news.example/", R"(<div class="ad-slot x"></div><p class="ad-unit">)");
  // The page's classes ad-slot and ad-unit add two selectors to the plain lookup's two, and no
  // style rules appear.
  EXPECT_EQ(with_page.hide_selectors.size(), 4u);
  EXPECT_TRUE(with_page.style_rules.empty());
}

}  // namespace
}  // namespace corvane::adblock
