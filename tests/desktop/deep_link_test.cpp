#include <gtest/gtest.h>

#include "desktop/deep_link.hpp"
#include "desktop/desktop.hpp"
#include "desktop/open_url.hpp"

using namespace corvane::desktop;

namespace {

TEST(DeepLink, OneCallbackUrlSendsOneEventWithTheQueryButAnnouncesItWithout) {
  auto d = handle_deep_link(R"(["corvane://auth/callback?code=abc123#frag"])");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->oauth_callbacks.size(), 1u);
  EXPECT_EQ(d->oauth_callbacks[0], "corvane://auth/callback?code=abc123#frag");
  EXPECT_EQ(d->announcement, "Deep link received: [corvane://auth/callback]");
}

TEST(DeepLink, Deliveries) {
  struct Case {
    const char* payload;
    bool delivered;
    std::vector<std::string> events;
    const char* announcement;
  };
  const Case cases[] = {
      // No "auth/callback": announced, no event.
      {R"(["corvane://open/settings"])", true, {}, "Deep link received: [corvane://open/settings]"},
      // Two matching URLs: two events in order.
      {R"(["corvane://auth/callback?code=1","corvane://auth/callback?code=2"])", true,
       {"corvane://auth/callback?code=1", "corvane://auth/callback?code=2"},
       "Deep link received: [corvane://auth/callback, corvane://auth/callback]"},
      // "auth/callback" only in the query still matches.
      {R"(["corvane://x?next=auth/callback"])", true, {"corvane://x?next=auth/callback"},
       "Deep link received: [corvane://x]"},
      // Case-sensitive.
      {R"(["corvane://Auth/Callback?code=1"])", true, {}, "Deep link received: [corvane://Auth/Callback]"},
      // User info never reaches the line.
      {R"(["corvane://user:pw@auth/callback?code=1"])", true, {"corvane://user:pw@auth/callback?code=1"},
       "Deep link received: [corvane://auth/callback]"},
      // Scheme is normalised to lower case.
      {R"(["CORVANE://auth/callback"])", true, {"corvane://auth/callback"},
       "Deep link received: [corvane://auth/callback]"},
      // Dropped whole: not an array, a non-string, an invalid or relative URL among valid ones.
      {R"("corvane://auth/callback?code=1")", false, {}, ""},
      {R"({"url":"corvane://auth/callback"})", false, {}, ""},
      {R"(["corvane://auth/callback?code=1", 5])", false, {}, ""},
      {R"(["corvane://auth/callback?code=1", "not a url"])", false, {}, ""},
      {R"(["/auth/callback"])", false, {}, ""},
      {R"(["corvane://auth/callback)", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto d = handle_deep_link(c.payload);
    ASSERT_EQ(d.has_value(), c.delivered) << c.payload;
    if (!d) continue;
    EXPECT_EQ(d->oauth_callbacks, c.events) << c.payload;
    EXPECT_EQ(d->announcement, c.announcement) << c.payload;
    EXPECT_EQ(d->announcement.find("code="), std::string::npos);
  }
}

TEST(DeepLink, EmptyArrayAnnouncesNothingInIt) {
  auto d = handle_deep_link("[]");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->oauth_callbacks.empty());
  EXPECT_EQ(d->announcement, "Deep link received: []");
}

TEST(AppOrigin, OnlyTheEmbeddedPageCounts) {
  EXPECT_TRUE(is_app_uri("corvane-app://localhost/index.html"));
  EXPECT_TRUE(is_app_uri("corvane-app://localhost/servers?x=1"));
  for (const char* uri : {"corvane-app://evil/index.html", "corvane-app://localhost:8080/",
                          "corvane-app://user@localhost/", "https://localhost/", "http://localhost:1420/",
                          "file:///index.html", "about:blank", "", "corvane-app:/index.html",
                          "corvane-app://localhost.evil.example/"}) {
    EXPECT_FALSE(is_app_uri(uri)) << uri;
  }
}

TEST(OpenUrl, OnlyWebMailAndTelephoneTargets) {
  for (const char* ok : {"https://corvane.example/help", "http://corvane.example", "HTTPS://x.example/",
                         "mailto:support@corvane.example", "tel:+15550100"}) {
    EXPECT_TRUE(openable_target(ok)) << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "corvane://auth/callback",
                          "--help", "-x https://a.example", "https://", "ftp://a.example/", "/usr/bin/xterm",
                          "smb://share/x", ""}) {
    EXPECT_FALSE(openable_target(bad)) << bad;
  }
  EXPECT_EQ(open_command("https://a.example/?q=1;rm -rf"),
            (std::vector<std::string>{"xdg-open", "https://a.example/?q=1;rm -rf"}));
}

TEST(OpenUrl, NeverRunsAsRoot) {
  DesktopUser root;  // uid 0
  auto r = open_with_system_handler("https://corvane.example/", root);
  ASSERT_FALSE(r);
  DesktopUser user{.uid = 65534, .gid = 65534, .home = "/nonexistent"};
  EXPECT_FALSE(open_with_system_handler("file:///etc/shadow", user));
}

}  // namespace
