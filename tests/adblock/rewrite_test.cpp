/*
 * Tests the page rewriter and the body codecs. inject_cosmetic_filters is expected to put the
 * scriptlet and WebRTC shield scripts just after the page's opening head tag and the cosmetic
 * style just before its closing head or body tag, or at the start of a fragment. It must find
 * those tags only where a browser's tokenizer would, never inside text, comments or attributes.
 * find_case_insensitive folds only ASCII letters. recompress_body and decompress_body must
 * round-trip every supported coding, reject damaged or unknown input, and stop at a decoded size
 * cap.
 */
#include "adblock/rewrite.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace corvane::adblock {
namespace {

// Expected style element for the selectors ".ad" and "#banner": the selectors are joined by ",\n"
// into one rule that hides them with display none and !important.
const std::string STYLE_AD_BANNER =
    "\n<style id=\"corvane-cosmetic\">\n.ad,\n#banner { display: none !important; }\n</style>\n";
// The shield element carries WEBRTC_SHIELD_SCRIPT byte for byte; every case with any cosmetic
// result expects it.
const std::string SHIELD = "\n<script id=\"corvane-webrtc-shield\">" + std::string(WEBRTC_SHIELD_SCRIPT) + "</script>\n";
// Expected element for the scriptlet text "run();" used by the cases below.
const std::string SCRIPTLET = "\n<script id=\"corvane-scriptlet\">run();</script>\n";

TEST(InjectCosmeticFilters, Places) {
  // CosmeticResult fields are, in order: hiding selectors, style rules and scriptlet text; an
  // empty scriptlet adds no scriptlet element, as in the plain head case.
  const CosmeticResult selectors{{".ad", "#banner"}, {}, ""};
  const CosmeticResult scriptlet_only{{}, {}, "run();"};
  const CosmeticResult both{{".ad", "#banner"}, {}, "run();"};
  struct Case {
    std::string name, html;
    CosmeticResult cosmetic;
    std::string expected;
  };
  // Placement by case: with a closed head tag, the scripts follow it and the style precedes its
  // end tag. An unclosed head tag gets only the style, at the very start. A body without a head
  // gets the scripts at the start and the style before the body tag. A bare fragment gets all
  // three at the start. The tag name must end where "head" ends, so a header tag does not count.
  const Case cases[] = {
      {"plain head", "<html><head><title>t</title></head><body></body></html>", selectors,
       "<html><head>" + SHIELD + "<title>t</title>" + STYLE_AD_BANNER + "</head><body></body></html>"},
      {"scriptlet before shield", "<head>x</head>", both,
       "<head>" + SCRIPTLET + SHIELD + "x" + STYLE_AD_BANNER + "</head>"},
      {"scriptlet only, no style", "<head></head>", scriptlet_only, "<head>" + SCRIPTLET + SHIELD + "</head>"},
      {"capital head with attributes", "<HTML><HEAD lang=en><TITLE>x</TITLE></HEAD><BODY>", both,
       "<HTML><HEAD lang=en>" + SCRIPTLET + SHIELD + "<TITLE>x</TITLE>" + STYLE_AD_BANNER + "</HEAD><BODY>"},
      {"unclosed head tag", "<p>x</p><head lang=en", both, STYLE_AD_BANNER + "<p>x</p><head lang=en"},
      {"no head, a body", "<p>a</p><body class=x>b", selectors, SHIELD + "<p>a</p>" + STYLE_AD_BANNER + "<body class=x>b"},
      {"fragment", "<p>a</p>", both, SCRIPTLET + SHIELD + STYLE_AD_BANNER + "<p>a</p>"},
      {"header is not head", "<header>h</header><head></head>", selectors,
       "<header>h</header><head>" + SHIELD + STYLE_AD_BANNER + "</head>"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, since every case shares one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inject_cosmetic_filters(c.html, c.cosmetic), c.expected);
  }
}

// Page text that looks like markup (a visitor's words in a script string, a comment, an attribute
// value, a title) must stay text: the elements go only where the page's own tags are, as the
// browser's tokenizer reads them, and never ahead of a doctype, which would switch the page to
// quirks mode. Each page is rebuilt from its parts, so the page's own bytes come through whole.
// The elements as short marks, so that a failure shows where they went.
std::string legible(std::string page) {
  // Each element is replaced by its mark, and the search resumes where the mark now starts. No
  // mark contains an element's text, so the loop cannot match its own output.
  for (const auto& [element, mark] : {std::pair{SHIELD, "{shield}"}, {SCRIPTLET, "{scriptlet}"}, {STYLE_AD_BANNER, "{style}"}})
    for (auto at = page.find(element); at != std::string::npos; at = page.find(element, at))
      page.replace(at, element.size(), mark);
  return page;
}

TEST(InjectCosmeticFilters, OnlyAtRealTags) {
  const CosmeticResult both{{".ad", "#banner"}, {}, "run();"};
  const std::string scripts = SCRIPTLET + SHIELD;
  // The scriptlet and shield always come first, then the style; "all" is what a page gets when no
  // real head splits them.
  const std::string all = scripts + STYLE_AD_BANNER;
  const std::string dt = "<!doctype html>";
  struct Case {
    std::string name;
    std::vector<std::string> parts;  // the page, with the elements between its parts
  };
  // Parts alternate: even entries are the page's own bytes and odd entries are what must be
  // injected between them. For {dt, all, rest} the input is dt + rest and the expected output is
  // dt + all + rest. A case with one part expects the page unchanged, as when the doctype never
  // ends.
  const Case cases[] = {
      {"script string", {dt, all, "<html><script>var s = \"<head><img src=x onerror=f()></head><body\";</script><p>x"}},
      {"script string, single quotes and escapes",
       {dt, all, "<script>var s = '<\\/script><head>\\'</head>';</script><p class=ad>x</p>"}},
      {"script hidden in an escaped script",
       {dt, all, "<script><!--<script></script><head></head><body></script>x"}},
      {"comment", {"<!-- <head> --><!DOCTYPE html>", all, "<!-- </head><body> --!><!-- -- <body> ---><p>"}},
      {"comments that end at once", {dt + "<!--><!---><head>", scripts, "<title>t</title>", STYLE_AD_BANNER, "</head>"}},
      {"bogus comments", {dt, all, "<?x <head>?></3 </head><!x <body>>"}},
      {"double-quoted attribute", {dt, all, "<meta content=\"<head></head><body>\"><p>"}},
      {"single-quoted attribute", {dt, all, "<meta content='<head x=1></head><body>'><p>"}},
      {"unquoted attribute", {dt, all, "<img alt=</head><img alt=<head title=x><img alt=<body>"}},
      {"title and textarea", {dt, all, "<title><head></head></title ><textarea><body></textarea>"}},
      {"style, noscript, iframe", {dt, all, "<style><head></style><noscript><body></noscript><iframe></head></iframe>"}},
      {"no doctype: at the start", {"", all, "<script>x='<head></head>'</script><p>"}},
      {"byte order mark stays first", {"\xef\xbb\xbf" + dt, all, "<p>x"}},
      {"svg and select are not read past",
       {dt, all, "<svg><style><p><script>a='</style><head></head>'</script></svg><select><title></title><head>"}},
      {"a real head after a comment holding one",
       {dt + "<!-- <head> --><html><head data-x=\"a>b\">", scripts, "<meta content=\"</head>\">", STYLE_AD_BANNER,
        "</head ><body>"}},
      {"head and body closed by a newline or slash", {dt + "<head\n>", scripts, "<title>t</title>", STYLE_AD_BANNER, "<body/>"}},
      {"body after a body-like text", {dt, scripts, "<p title='<body'>", STYLE_AD_BANNER, "<BODY class=x>"}},
      {"head and body tags in a template are inert", {dt, all, "<template><head></head><body></template><p>"}},
      {"head without an end or a body keeps its attributes", {dt + "<head lang=en>", all, "<title>t</title>"}},
      {"doctype never ends: nothing", {"<!DOCTYPE html"}},
      {"byte order mark, doctype never ends", {"\xef\xbb\xbf<!doctype html PUBLIC \"<head"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page, expected;
    // Joins every part into the expected output but only the even parts into the input page.
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      expected += c.parts[i];
      if (i % 2 == 0) page += c.parts[i];
    }
    // Both sides go through legible, so a mismatch shows marks instead of the long shield script.
    EXPECT_EQ(legible(inject_cosmetic_filters(page, both)), legible(expected));
  }
}

// The elements' own text is list input: a selector that reads like a tag is no place for the
// scripts either.
TEST(InjectCosmeticFilters, InsertedTextIsNotReadAsThePage) {
  // The page is a fragment, so the shield goes first and the style after it. The "<head>" inside
  // the generated style is not taken as a head tag, or the shield would have moved after it.
  const CosmeticResult c{{"[title=\"<head>\"]"}, {}, ""};
  EXPECT_EQ(inject_cosmetic_filters("<p>x", c),
            SHIELD + "\n<style id=\"corvane-cosmetic\">\n[title=\"<head>\"] { display: none !important; }\n</style>\n<p>x");
}

TEST(InjectCosmeticFilters, StyleRulesPutImportantAfterTheLastDeclaration) {
  // One style rule with two declarations: they are joined by "; " and only the last one gets
  // !important.
  const CosmeticResult c{{}, {{".x", {"color: red", "width: 0"}}}, ""};
  EXPECT_EQ(inject_cosmetic_filters("<head></head>", c),
            "<head>" + SHIELD + "\n<style id=\"corvane-cosmetic\">\n.x { color: red; width: 0 !important; }\n</style>\n</head>");
}

TEST(InjectCosmeticFilters, HostileListCannotEndItsElement) {
  // A list is outside input: text that closes the style or script element would let it write
  // markup (and script) into every page.
  const CosmeticResult hostile{{".ok", "a</style><script>alert(1)</script>", ".b</STYLE >"},
                               {{"</style><img src=x onerror=alert(2)>", {"color: red"}}},
                               "var a = 1;</Script><script>alert(3)"};
  // The selectors and the style rule whose text closes a style element are left out. The
  // scriptlet, which closes its script in mixed case, is dropped entirely.
  const std::string out = inject_cosmetic_filters("<head></head><body></body>", hostile);
  // No alert text may survive anywhere, which rules out a partial copy of any hostile entry.
  EXPECT_EQ(out.find("alert"), std::string::npos) << out;
  // A harmless selector in the same list is still kept.
  EXPECT_NE(out.find(".ok { display: none !important; }"), std::string::npos);
  EXPECT_EQ(out.find("corvane-scriptlet"), std::string::npos);
}

TEST(FindCaseInsensitive, AsciiFoldsOnly) {
  // Returns the byte offset of the match, 6 for "<HeAd>".
  EXPECT_EQ(find_case_insensitive("<HTML><HeAd>", "<head>"), 6u);
  // A needle longer than the text simply has no match.
  EXPECT_EQ(find_case_insensitive("abc", "abcd"), std::nullopt);
  // İ (C4 B0) and the Kelvin sign (E2 84 AA) neither match ASCII letters nor shift offsets.
  const std::string page = "<title>\xc4\xb0stanbul \xe2\x84\xaa</title></head>";
  // "</head>" is 7 bytes long and ends the page, so the multibyte letters before it did not shift
  // the byte offset.
  EXPECT_EQ(find_case_insensitive(page, "</head>"), page.size() - 7);
  // The two-byte İ does not fold to ASCII "i".
  EXPECT_EQ(find_case_insensitive(page, "istanbul"), std::nullopt);
  // The three-byte Kelvin sign does not fold to "k".
  EXPECT_EQ(find_case_insensitive(page, "k</title"), std::nullopt);
}

TEST(Codecs, RoundTripEveryCoding) {
  std::string page = "<html>";
  for (int i = 0; i < 2000; ++i) page += "<p>line " + std::to_string(i) + "</p>";
  // The empty coding and "identity" pass the bytes through, so they are exempt from the size check
  // below.
  for (const std::string enc : {"br", "gzip", "x-gzip", "deflate", "identity", ""}) {
    SCOPED_TRACE(enc);
    auto encoded = recompress_body(page, enc);
    ASSERT_TRUE(encoded);
    if (!enc.empty() && enc != "identity") {
      // Two thousand similar lines compress to under a third of their size with every real coding.
      EXPECT_LT(encoded->size(), page.size() / 3);
    }
    auto decoded = decompress_body(*encoded, enc);
    ASSERT_TRUE(decoded) << decoded.error().describe();
    EXPECT_EQ(*decoded, page);
  }
  // A one-byte body is enough to inspect the fixed gzip header fields.
  const auto gz = *recompress_body("x", "gzip");
  EXPECT_EQ(gz.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));  // no name, comment or extra
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));               // modification time 0
}

TEST(Codecs, Errors) {
  const std::string gz = *recompress_body("<html>hello</html>", "gzip");
  const std::string br = *recompress_body("<html>hello</html>", "br");
  const std::string df = *recompress_body("<html>hello</html>", "deflate");
  struct Case {
    std::string name, body, encoding, message;
  };
  // Trailing bytes after a complete stream are an error, as is truncation. "deflate" is read as a
  // raw stream, so a zlib header in front breaks it. A list of stacked codings is reported as
  // unsupported as a whole.
  const Case cases[] = {
      {"truncated gzip", gz.substr(0, gz.size() - 4), "gzip", "Failed to decompress gzip body"},
      {"garbage after gzip", gz + "junk", "gzip", "Failed to decompress gzip body"},
      {"not gzip", "hello", "x-gzip", "Failed to decompress gzip body"},
      {"truncated brotli", br.substr(0, br.size() / 2), "br", "Failed to decompress brotli body"},
      {"garbage after brotli", br + "x", "br", "Failed to decompress brotli body"},
      {"zlib header on deflate", std::string("\x78\x9c", 2) + df, "deflate", "Failed to decompress deflate body"},
      {"truncated deflate", df.substr(0, 3), "deflate", "Failed to decompress deflate body"},
      {"unknown", "x", "zstd", "Unsupported content encoding: zstd"},
      {"list of codings", "x", "gzip, br", "Unsupported content encoding: gzip, br"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decompress_body(c.body, c.encoding);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Recompression has its own message for a coding it does not know.
  EXPECT_EQ(recompress_body("x", "zstd").error().message(), "Unsupported content encoding for recompression: zstd");
}

TEST(Codecs, MultiMemberGzipAndDecodedSizeCap) {
  // Two gzip members back to back decode as one body, their contents joined in order.
  const std::string two = *recompress_body("first ", "gzip") + *recompress_body("second", "gzip");
  EXPECT_EQ(decompress_body(two, "gzip").value(), "first second");
  // One byte past the cap, all the same letter, compresses to under 1 MiB, yet decoding fails once
  // the output passes the cap.
  const std::string bomb = *recompress_body(std::string(MAX_DECODED_HTML_BYTES + 1, 'a'), "gzip");
  EXPECT_LT(bomb.size(), 1u << 20);
  EXPECT_FALSE(decompress_body(bomb, "gzip"));
  const std::string big(MAX_DECODED_HTML_BYTES + 1, 'a');
  std::string br_bomb(1 << 20, '\0');
  std::size_t br_size = br_bomb.size();
  // Brotli at quality 0 with a 22-bit window, written into a 1 MiB buffer. The call sets br_size
  // to the bytes written and fails if the output does not fit.
  ASSERT_TRUE(BrotliEncoderCompress(0, 22, BROTLI_MODE_GENERIC, big.size(), reinterpret_cast<const uint8_t*>(big.data()),
                                    &br_size, reinterpret_cast<uint8_t*>(br_bomb.data())));
  // Trims the buffer to the stream's real length before decoding.
  br_bomb.resize(br_size);
  EXPECT_FALSE(decompress_body(br_bomb, "br"));
}

}  // namespace
}  // namespace corvane::adblock
