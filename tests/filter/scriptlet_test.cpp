#include <gtest/gtest.h>

#include "filter/scriptlets.hpp"

namespace corvane::filter {
namespace {

TEST(Scriptlet, ParsesNamesAliasesAndArguments) {
  auto c = parse_scriptlet("aopr, foo.bar");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "abort-on-property-read");
  EXPECT_EQ(c->args, std::vector<std::string>{"foo.bar"});
  c = parse_scriptlet("set-constant.js, a\\,b, 'quoted value' ");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "set-constant");
  EXPECT_EQ(c->args, (std::vector<std::string>{"a,b", "quoted value"}));
  c = parse_scriptlet("nostif, /ad[0-9]/, 500");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "no-setTimeout-if");
  EXPECT_FALSE(parse_scriptlet("no-such-scriptlet, x"));
  EXPECT_FALSE(parse_scriptlet(""));
}

TEST(Scriptlet, ArgumentsCannotLeaveTheScript) {
  auto c = parse_scriptlet("set-constant, x</script><script>alert(1)</script>, \"a\\\"b\u2028c");
  ASSERT_TRUE(c);
  const std::string js = render_scriptlets({&*c});
  EXPECT_EQ(js.find("</script"), std::string::npos);
  EXPECT_EQ(js.find("<script"), std::string::npos);
  EXPECT_EQ(js.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_NE(js.find("\\u003c/script\\u003e"), std::string::npos);
}

TEST(Scriptlet, RendersEveryCallIsolated) {
  auto a = parse_scriptlet("nowebrtc");
  auto b = parse_scriptlet("json-prune, ads playerAds");
  ASSERT_TRUE(a && b);
  const std::string js = render_scriptlets({&*a, &*b});
  EXPECT_EQ(js.rfind("(function () {", 0), 0u);
  size_t tries = 0;
  for (size_t p = js.find("try { ("); p != std::string::npos; p = js.find("try { (", p + 1)) ++tries;
  EXPECT_EQ(tries, 2u);
  EXPECT_NE(js.find("\"ads playerAds\""), std::string::npos);
  EXPECT_TRUE(render_scriptlets({}).empty());
}

}  // namespace
}  // namespace corvane::filter
