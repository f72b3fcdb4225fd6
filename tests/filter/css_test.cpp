/*
 * Checks is_valid_css_selector in both directions: it must accept the selector syntax browsers
 * take, and refuse procedural filter extensions and malformed text.
 */
#include <gtest/gtest.h>

#include "filter/engine.hpp"

namespace corvane::filter {
namespace {

TEST(CssSelector, AcceptsWhatBrowsersAccept) {
  // The accepted forms include combinators, quoted and case-insensitive attribute matchers,
  // escaped identifiers, selector lists, :not/:is/:where/:has, nth formulas and a namespace
  // prefix.
  for (const char* s : {
           ".ad", "#banner", "div", "*", "div.ad > span + a ~ p", "a[href^=\"https://ads.\"]",
           "[id^='div-gpt-ad']", "[data-ad=\"x\" i]", "[class*=sponsor] .x", "div:not(.a, .b)",
           "li:nth-child(2n+1)", "li:nth-of-type(odd)", "p:first-child::before", "div:has(> img.ad)",
           ".a,.b", ".a , .b", "#\\31 23", ".\\@media", "ins.adsbygoogle[data-ad-slot]",
           "a[href*=\"x;y{z}\"]", "div:is(.a, #b) :where(span)", "svg|rect", "html:lang(en) .ad",
       }) {
    EXPECT_TRUE(is_valid_css_selector(s)) << s;
  }
}

// Refused are empty or dangling forms, declaration blocks, semicolons, procedural pseudo-classes,
// text that closes a style element, raw newlines, unknown pseudos and empty attribute parts.
TEST(CssSelector, RefusesProceduralAndBrokenForms) {
  for (const char* s : {
           "", ".", "#", "div >", ", .a", ".a,", ".a{}", "div { display:block }", ".a;b",
           "div:has-text(Ad)", "div:-abp-contains(x)", "div:-abp-has(.x)", "div:xpath(//a)",
           "div:style(color: red)", "div:remove()", "div:upward(2)", "div:matches-css(a: b)",
           "div:min-text-length(5)", "div:others()", "div:watch-attr(x)", "div:matches-path(/a/)",
           "[href=\"</style><script>\"]", "a[href=\"unterminated]", ".a\n.b", "::after(1)",
           "div:nth-child(foo)", "div::unknown", ":unknown-pseudo", "div[]", "div[x=]",
       }) {
    EXPECT_FALSE(is_valid_css_selector(s)) << s;
  }
}

}  // namespace
}  // namespace corvane::filter
