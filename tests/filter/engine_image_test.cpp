// A saved and loaded engine answers as the one that was built; a damaged image is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filter/engine.hpp"
#include "filter/engine_impl.hpp"
#include "filter/serial.hpp"

namespace corvane::filter {
namespace {

// Every kind of table the engine keeps: token, host, host-and-path and domain indexes, rules
// without a usable token, expressions of their own and in sets (both cases, anchored or not),
// important and exception rules, whole-page exceptions, cancelled rules, cosmetic rules
// generic and per site with their exceptions, scriptlets and theirs.
constexpr std::string_view kList = R"(! fixture
||ads.example.com^
||cdn.example.net/ads/banner$image
||cdn.example.net/npm/tracker-lib/
/banner/ad
-adframe-$subdocument
|https://track.
swf|
||doubleclick.net^$third-party
||social.example^$domain=news.example|~sport.news.example
||pixel.example^$important
@@||pixel.example^$image
@@||ads.example.com/allowed/
@@||trusted.example^$document
@@||quiet.example^$generichide
/\/ad[0-9]+\.js/
/^https:\/\/[a-z]+\.adhost\.example\//$script
/AdCase[0-9]/$match-case
/[a-z]{3}\.pop\.example/$domain=host.example
||cancelled.example^
||cancelled.example^$badfilter
*$ping,to=beacon.example
##.ad-banner
###sponsor-box
##div[data-ad]
news.example##.news-ad
news.example,~sport.news.example##.promo
~shop.example##.everywhere-but-shop
news.example#@#.ad-banner
#@#.unhide-everywhere
##.unhide-everywhere
news.example##+js(set-constant, adsEnabled, false)
example.org##+js(abort-on-property-read, adblock)
##+js(set-constant, trackingOn, false)
shop.example#@#+js(set-constant, trackingOn, false)
quiet.example#@#+js()
this is not a rule [
)";

struct Request {
  const char* url;
  const char* source;
  const char* type;
};

constexpr Request kRequests[] = {
    {"https://ads.example.com/x.js", "https://news.example/", "script"},
    {"https://ads.example.com/allowed/x.js", "https://news.example/", "script"},
    {"https://cdn.example.net/ads/banner/1.png", "", "image"},
    {"https://cdn.example.net/npm/tracker-lib/index.js", "", "script"},
    {"https://cdn.example.net/npm/other-lib/index.js", "", "script"},
    {"https://x.org/banner/ad.png", "", "image"},
    {"https://x.org/a-adframe-b.html", "https://y.org/", "subdocument"},
    {"https://track.foo.org/p", "", "image"},
    {"https://x.org/movie.swf", "", "object"},
    {"https://doubleclick.net/x", "https://a.org/", "script"},
    {"https://doubleclick.net/x", "https://doubleclick.net/", "script"},
    {"https://social.example/w.js", "https://news.example/", "script"},
    {"https://social.example/w.js", "https://sport.news.example/", "script"},
    {"https://pixel.example/p.gif", "https://a.org/", "image"},
    {"https://trusted.example/banner/ad.png", "https://trusted.example/", "image"},
    {"https://x.org/ad123.js", "", "script"},
    {"https://abc.adhost.example/x", "", "script"},
    {"https://abc.adhost.example/x", "", "image"},
    {"https://x.org/AdCase1", "", "image"},
    {"https://x.org/adcase1", "", "image"},
    {"https://abc.pop.example/", "https://host.example/", "script"},
    {"https://abc.pop.example/", "https://other.example/", "script"},
    {"https://cancelled.example/", "", "image"},
    {"https://beacon.example/b", "", "ping"},
    {"https://clean.example/", "", "script"},
};

constexpr const char* kPages[] = {
    "https://news.example/story", "https://sport.news.example/", "https://shop.example/",
    "https://example.org/",       "https://quiet.example/",      "https://trusted.example/",
    "https://plain.example/",
};

constexpr std::string_view kHtml =
    R"(<div class="ad-banner x"></div><div id="sponsor-box"></div><p class="unhide-everywhere"></p>)";

FilterEngine build(std::string_view text) {
  FilterSet set;
  set.add_list(text);
  return FilterEngine(set);
}

// Every answer of the engine on the tables above, as text, for comparing two engines.
std::vector<std::string> answers(const FilterEngine& e) {
  std::vector<std::string> out;
  for (const Request& r : kRequests) {
    const auto v = e.check(r.url, r.source, r.type);
    std::string a = std::string(r.url) + " " + r.source + " " + r.type + ": ";
    if (!v) {
      a += "no URL";
    } else {
      a += (v->matched ? "M" : "-") + std::string(v->exception ? "E" : "-") + (v->important ? "I" : "-");
      a += " [" + std::string(v->filter) + "] [" + std::string(v->blocking_filter) + "]";
    }
    out.push_back(std::move(a));
  }
  const PageHints hints = PageHints::from_html(kHtml);
  for (const char* page : kPages) {
    for (const PageHints* h : {static_cast<const PageHints*>(nullptr), &hints}) {
      const CosmeticResources res = e.cosmetic(page, h);
      std::string a = std::string(page) + (h ? " +hints:" : ":");
      for (const auto& s : res.hide_selectors) a += " " + s;
      a += " | " + res.scriptlet;
      out.push_back(std::move(a));
    }
  }
  return out;
}

TEST(EngineImage, LoadedEngineAnswersAsTheBuiltOne) {
  const FilterEngine built = build(kList);
  const std::string image = built.save("lists-v1", "extra bytes");
  std::string extra;
  auto loaded = FilterEngine::load(image, "lists-v1", &extra);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(extra, "extra bytes");

  const auto want = answers(built);
  EXPECT_EQ(answers(*loaded), want);
  // The fixture exercises what it claims: blocks, exceptions, important rules, cosmetics and
  // scriptlets all occur among the answers compared.
  const auto has = [&](std::string_view part) {
    for (const auto& a : want)
      if (a.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has(": M-- [")) << "a plain block";
  EXPECT_TRUE(has(": ME- [")) << "an exception";
  EXPECT_TRUE(has(": M-I [")) << "an important block";
  EXPECT_TRUE(has("[/\\/ad[0-9]+\\.js/]")) << "an expression of its own";
  EXPECT_TRUE(has("adhost")) << "an expression in a set";
  EXPECT_TRUE(has(".news-ad")) << "a site's selector";
  EXPECT_TRUE(has("#sponsor-box")) << "a generic id selector with hints";
  EXPECT_TRUE(has("adsEnabled")) << "a scriptlet";

  const EngineStats a = built.stats(), b = loaded->stats();
  EXPECT_EQ(std::make_tuple(a.network_rules, a.cosmetic_rules, a.scriptlet_rules, a.dropped_rules),
            std::make_tuple(b.network_rules, b.cosmetic_rules, b.scriptlet_rules, b.dropped_rules));
  // Every table came back whole: saving the loaded engine gives the same bytes.
  EXPECT_EQ(loaded->save("lists-v1", "extra bytes"), image);
}

// An engine built from a set it may empty (its lines freed before the tables are built) is the
// engine built from a set it only reads: the same image, byte for byte, and the same answers.
TEST(EngineImage, BuildingFromASetItMayEmptyGivesTheSameEngine) {
  const FilterEngine kept = build(kList);
  FilterSet set;
  set.add_list(kList);
  set.add_line("||one-more-line.example^");
  FilterSet same;
  same.add_list(kList);
  same.add_line("||one-more-line.example^");
  const FilterEngine read(same);
  const FilterEngine emptied(std::move(set));
  EXPECT_EQ(set.line_count(), 0u) << "the set's lines were not freed";  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(emptied.save("k", ""), read.save("k", ""));
  EXPECT_EQ(answers(emptied), answers(read));
  EXPECT_NE(read.save("k", ""), kept.save("k", "")) << "the extra line changes the engine";
}

// A loaded engine compiles a rule's own expression when a request first reaches it: threads that
// get there at once must all see the same answers (run under TSan to see the race itself).
TEST(EngineImage, FirstUseOfALoadedEngineFromManyThreads) {
  const FilterEngine built = build(kList);
  const auto want = answers(built);
  for (int round = 0; round < 20; ++round) {
    auto loaded = FilterEngine::load(built.save("k"), "k");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    std::vector<std::vector<std::string>> got(8);
    std::vector<std::thread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = answers(*loaded); });
    for (auto& t : threads) t.join();
    for (const auto& g : got) ASSERT_EQ(g, want);
  }
}

TEST(EngineImage, StreamedImageIsTheSavedOneAndStopsWhenItsSinkFails) {
  const FilterEngine built = build(kList);
  const std::string image = built.save("k", "x");
  std::string streamed;
  ASSERT_TRUE(built.save_to("k", "x", [&](std::string_view piece) {
    streamed.append(piece);
    return true;
  }));
  EXPECT_EQ(streamed, image);
  // The sum over pieces of any size is the sum over the whole.
  for (const std::size_t piece : {1u, 7u, 31u, 32u, 33u, 1000u}) {
    detail::ImageHasher h;
    for (std::size_t at = 0; at < image.size(); at += piece) h.update(std::string_view(image).substr(at, piece));
    EXPECT_EQ(h.finish(), detail::image_checksum(image)) << "pieces of " << piece;
  }
  int calls = 0;
  EXPECT_FALSE(built.save_to("k", "x", [&](std::string_view) { return ++calls, false; }));
  EXPECT_EQ(calls, 1);
}

TEST(EngineImage, EmptyEngineRoundTrips) {
  const FilterEngine empty;
  auto loaded = FilterEngine::load(empty.save("k"), "k");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto v = loaded->check("https://ads.example.com/", "", "script");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->matched);
}

// The layout as saved: the format version in the header, the body's checksum last.
constexpr std::size_t kVersionAt = 8, kHeaderBytes = 24, kTrailerBytes = 16;

TEST(EngineImage, RefusesImagesOfOtherKeysFormatsOrDamaged) {
  const std::string image = build(kList).save("key");
  ASSERT_GT(image.size(), kHeaderBytes + 64);
  struct Case {
    const char* name;
    std::string image;
    const char* key;
  };
  std::string other_version = image;
  other_version[kVersionAt] = static_cast<char>(other_version[kVersionAt] + 1);
  std::string flipped = image;
  flipped[image.size() / 2] = static_cast<char>(flipped[image.size() / 2] ^ 0x10);
  std::string garbage(image.size(), '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) & 0xff);
  const Case cases[] = {
      {"other key", image, "other key"},
      {"key is a prefix", image, "ke"},
      {"empty", "", "key"},
      {"header only", image.substr(0, kHeaderBytes), "key"},
      {"cut short", image.substr(0, image.size() - 1), "key"},
      {"cut in half", image.substr(0, image.size() / 2), "key"},
      {"one byte more", image + "x", "key"},
      {"other format version", other_version, "key"},
      {"one bit flipped", flipped, "key"},
      {"garbage", garbage, "key"},
  };
  for (const Case& c : cases) EXPECT_FALSE(FilterEngine::load(c.image, c.key).has_value()) << c.name;
  EXPECT_TRUE(FilterEngine::load(image, "key").has_value());
}

// An image whose checksum is right but whose tables are not (written by a faulty build, or
// damaged before it was summed) must still never make a load read outside its tables: every
// byte of the body is changed in turn, the sum made right again, and the result loaded and, if
// accepted, queried.
TEST(EngineImage, DamagedTablesWithARightChecksumAreRefusedOrHarmless) {
  const FilterEngine built = build(kList);
  const std::string image = built.save("key");
  std::size_t refused = 0;
  const std::size_t body_end = image.size() - kTrailerBytes;
  for (std::size_t at = kHeaderBytes; at < body_end; ++at) {
    std::string bad = image;
    bad[at] = static_cast<char>(bad[at] ^ 0xa5);
    const std::uint64_t sum = detail::image_checksum(std::string_view(bad).substr(kHeaderBytes, body_end - kHeaderBytes));
    std::memcpy(bad.data() + image.size() - 8, &sum, 8);
    auto loaded = FilterEngine::load(bad, "key");
    if (!loaded) {
      ++refused;
      continue;
    }
    (void)answers(*loaded);
  }
  // Offsets, lengths and counts sit all over the image: many changes must be caught by the
  // checks, not only by the sum.
  // (Changed bytes inside texts and hashes cannot be told from others without the sum; they
  // only change answers.)
  EXPECT_GT(refused, (body_end - kHeaderBytes) / 4);
}

// ----- The loader's invariants, one damaged table at a time.
//
// Each case damages a built engine's tables the way a faulty build or a damaged disk could,
// saves them with a right checksum, and the load must refuse the image. One that is accepted
// all the same is queried, and must not crash (under the sanitizers: not read outside its tables).

using Impl = FilterEngine::Impl;

// The fixture with what some cases need besides: rules and hide rules with several domains.
const std::string kDamageList = std::string(kList) +
                                "||multi.example^$domain=a.example|b.example|c.example\n"
                                "a.example,b.example,c.example##.multi-ad\n";

std::unique_ptr<Impl> built_impl() {
  auto e = std::make_unique<Impl>();
  FilterSet set;
  set.add_list(kDamageList);
  detail::build_engine(*e, set);
  return e;
}

std::string image_of(const Impl& e) {
  std::string out;
  detail::save_engine(e, "key", "", [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

// The saved bytes of one index, as they stand in an image.
std::string bytes_of(const detail::KeyIndex& index) {
  std::string out;
  detail::ImageWriter w([&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  index.save(w);
  w.flush();
  return out;
}

// The trailer made right again for a body that changed (its length and its checksum).
void reseal(std::string& image) {
  const std::uint64_t body = image.size() - kHeaderBytes - kTrailerBytes;
  const std::uint64_t sum = detail::image_checksum(std::string_view(image).substr(kHeaderBytes, body));
  std::memcpy(image.data() + image.size() - kTrailerBytes, &body, 8);
  std::memcpy(image.data() + image.size() - 8, &sum, 8);
}

std::uint32_t rule_id(const Impl& e, std::string_view text) {
  for (std::uint32_t id = 0; id < e.rules.size(); ++id)
    if (e.text_of(e.rules[id]) == text) return id;
  ADD_FAILURE() << "no rule " << text;
  return 0;
}

const detail::DomainList& hide_rule_domains(const Impl& e, std::string_view selector) {
  for (const auto& r : e.hide_rules)
    if (e.selectors[r.item] == selector) return r.domains;
  ADD_FAILURE() << "no hide rule " << selector;
  return e.hide_rules.front().domains;
}

// The first two runs of an index's saved bytes made to overlap (the second starts where the
// first does): every number still lies inside the table.
std::string overlapping_runs(std::string bytes) {
  std::uint64_t slots = 0;
  std::memcpy(&slots, bytes.data(), 8);
  std::size_t first = 0;
  for (std::size_t i = 0; i < slots; ++i) {
    const std::size_t at = 8 + 16 * i;
    std::uint32_t begin = 0, count = 0;
    std::memcpy(&begin, bytes.data() + at + 8, 4);
    std::memcpy(&count, bytes.data() + at + 12, 4);
    if (count == 0) continue;
    if (first == 0) {
      first = at;
      continue;
    }
    std::memcpy(bytes.data() + at + 8, bytes.data() + first + 8, 4);
    return bytes;
  }
  ADD_FAILURE() << "the index has fewer than two runs";
  return bytes;
}

TEST(EngineImage, LoaderRefusesEveryBrokenInvariantOfTheTables) {
  using detail::kHostHasPaths;
  struct Damage {
    const char* name;
    std::function<void(Impl&)> to_tables;       // a change to the tables before they are saved
    std::function<std::string(const Impl&)> to_image;  // or the image as saved, changed
  };
  const auto host = detail::hash_str("cdn.example.net");
  const std::vector<Damage> cases = {
      // The probe's crash: the lookup takes a host's marker off only when it comes first.
      {"host marker after a rule's number",
       [&](Impl& e) { e.block.hosts.build({{host, rule_id(e, "||cancelled.example^")}, {host, kHostHasPaths}}); }},
      {"host marker after a rule's number in a host-and-path run",
       [&](Impl& e) {
         const auto key = detail::host_path_key(host, detail::token_hash("npm"));
         e.block.hosts.build({{host, kHostHasPaths}, {key, 0}, {key, kHostHasPaths}});
       }},
      {"host marker in the token index",
       [](Impl& e) { e.block.tokens.build({{detail::token_hash("banner"), kHostHasPaths}}); }},
      {"rule number past the rules",
       [](Impl& e) { e.block.domains.build({{detail::hash_str("news.example"), static_cast<std::uint32_t>(e.rules.size())}}); }},
      {"two runs of an index overlap", nullptr,
       [](const Impl& e) {
         std::string image = image_of(e);
         const std::string index = bytes_of(e.block.tokens);
         const std::size_t at = image.find(index);
         EXPECT_NE(at, std::string::npos);
         if (at != std::string::npos) image.replace(at, index.size(), overlapping_runs(index));
         reseal(image);
         return image;
       }},
      {"rule text past its arena",
       [](Impl& e) { e.rules[0].text_off = static_cast<std::uint32_t>(e.text_arena.size()); }},
      {"rule without a text (a verdict could not name it)", [](Impl& e) { e.rules[0].text_len = 0; }},
      {"page domains out of order",
       [](Impl& e) {
         const auto& d = e.rules[rule_id(e, "||multi.example^$domain=a.example|b.example|c.example")].domains;
         std::swap(e.domain_hashes[d.off], e.domain_hashes[d.off + 2]);
       }},
      {"hide rule's domains out of order",
       [](Impl& e) {
         const auto d = hide_rule_domains(e, ".multi-ad");
         std::swap(e.domain_hashes[d.off], e.domain_hashes[d.off + 2]);
       }},
      {"hide selector the parser refuses", [](Impl& e) { e.selectors[0] = "div { display: block } body"; }},
      {"procedural hide selector", [](Impl& e) { e.selectors[0] = "div:has-text(Sponsored)"; }},
      {"the same selector twice", [](Impl& e) { e.selectors[1] = e.selectors[0]; }},
      {"scriptlet not in the library", [](Impl& e) { e.scriptlets[0].name = "no-such-scriptlet"; }},
      {"group marked empty that holds rules", [](Impl& e) { e.block.empty = true; }},
  };
  // The tables as built are accepted, so each refusal below is its damage's.
  ASSERT_TRUE(FilterEngine::load(image_of(*built_impl()), "key").has_value());
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    auto e = built_impl();
    if (d.to_tables) d.to_tables(*e);
    const std::string image = d.to_image ? d.to_image(*e) : image_of(*e);
    auto loaded = FilterEngine::load(image, "key");
    EXPECT_FALSE(loaded.has_value()) << "accepted";
    if (loaded) {
      (void)answers(*loaded);
      (void)loaded->check("https://cdn.example.net/npm/tracker-lib/x.js", "", "script");
    }
  }
}

}  // namespace
}  // namespace corvane::filter
