#include "text/case.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using corvane::text::iequals;
using corvane::text::istarts_with;

// Only ASCII letters fold: the punctuation next to them in the code table ('@' and 'A', '[' and
// 'a' - 6) and bytes above 127 must not, or "content-length" would equal a look-alike.
TEST(AsciiCase, FoldsLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"identity", "IDENTITY", true},
      {"", "", true},
      {"a", "", false},
      {"websocket", "websockets", false},
      {"@", "`", false},
      {"[", "{", false},
      {"Z", "z", true},
      {"\xC9", "\xE9", false},
      {"\xC9", "\xC9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(AsciiCase, PrefixIgnoresCaseAndNeedsTheWholePrefix) {
  EXPECT_TRUE(istarts_with("HTTPS://example.test/", "https://"));
  EXPECT_TRUE(istarts_with("http://", "http://"));
  EXPECT_FALSE(istarts_with("http:/", "http://"));
  EXPECT_FALSE(istarts_with("ftp://x", "http://"));
  EXPECT_TRUE(istarts_with("anything", ""));
}

}  // namespace
