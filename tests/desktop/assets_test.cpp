/*
 * Checks how the desktop side serves the embedded page and builds its content security policy.
 * resolve_asset maps request paths onto the bundle and decompress_brotli unpacks an entry.
 * web_origin reduces each monitor URL to an origin, and page_policy joins those origins and the
 * script hash into the policy. monitor_origins reads the two monitor URLs from the environment.
 */
#include <gtest/gtest.h>

#include "desktop/assets.hpp"

#include <cstdlib>
#include <string>
#include <vector>

using namespace corvane;

namespace {

TEST(AssetServing, FilesByPathAndThePageForEverythingElse) {
  const auto& assets = assets::WEB_ASSETS;
  const auto* index = assets.find("/index.html");
  ASSERT_NE(index, nullptr);
  // Any path without an exact entry, including the root, a query or a ../ sequence, gets the page
  // itself.
  EXPECT_EQ(desktop::resolve_asset(assets, "/"), index);
  EXPECT_EQ(desktop::resolve_asset(assets, ""), index);
  EXPECT_EQ(desktop::resolve_asset(assets, "/servers"), index);
  EXPECT_EQ(desktop::resolve_asset(assets, "/settings?tab=1"), index);
  EXPECT_EQ(desktop::resolve_asset(assets, "/../../etc/passwd"), index);
  const auto* map = desktop::resolve_asset(assets, "/world-110m.json");
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->path, "/world-110m.json");
  EXPECT_EQ(map->content_type, "application/json");

  auto html = desktop::decompress_brotli(index->brotli);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
}

TEST(AssetServing, CorruptStreamsAreErrors) {
  const std::uint8_t junk[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  EXPECT_FALSE(desktop::decompress_brotli(junk));
  // A truncated stream is not a shorter file.
  const auto& packed = assets::WEB_ASSETS.find("/world-110m.json")->brotli;
  // Half of a valid stream must fail rather than return partial content.
  EXPECT_FALSE(desktop::decompress_brotli(packed.first(packed.size() / 2)));
}

TEST(PagePolicy, AdmitsExactlyTheMonitorOrigins) {
  struct Case {
    const char* url;
    const char* origin;
  };
  // Scheme, host and port are kept as written, including letter case and an explicit default port,
  // while path, query and fragment are dropped. Non-web schemes, credentials and hosts holding
  // characters that could break out of the policy give an empty origin.
  const Case cases[] = {
      {"https://www.example.com/generate_204", "https://www.example.com"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://[::1]:80/x", "http://[::1]:80"},
      {"https://Host-1.example.com:443/a?b#c", "https://Host-1.example.com:443"},
      // Anything that is not a plain web address adds nothing to the policy.
      {"ftp://example.com/", ""},
      {"javascript:alert(1)", ""},
      {"https://user:pw@example.com/", ""},
      {"https://a;script-src:80/", ""},
      {"https://a.test%20'unsafe-inline'/", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::web_origin(c.url), c.origin) << c.url;

  const std::vector<std::string> origins = {"https://probe.test", "http://127.0.0.1:9"};
  const std::string policy = desktop::page_policy("'sha256-abc'", origins);
  EXPECT_NE(policy.find("connect-src 'self' https://probe.test http://127.0.0.1:9;"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'self' 'sha256-abc';"), std::string::npos) << policy;
  // With no origins the directive is just 'self'.
  EXPECT_NE(desktop::page_policy("'sha256-abc'", {}).find("connect-src 'self';"), std::string::npos);
}

TEST(PagePolicy, MonitorOriginsComeFromTheSettingsOnce) {
  setenv("CORVANE_CONNECTIVITY_CHECK_URL", "http://127.0.0.1:4100/generate_204", 1);
  setenv("CORVANE_SPEED_TEST_URL", "http://127.0.0.1:4100", 1);
  // Both URLs share one origin, which is listed once.
  EXPECT_EQ(desktop::monitor_origins(), std::vector<std::string>{"http://127.0.0.1:4100"});
  setenv("CORVANE_SPEED_TEST_URL", "https://a b", 1);
  // The changed URL has no effect, because the origins are worked out on first use and kept for
  // later calls.
  EXPECT_EQ(desktop::monitor_origins(), std::vector<std::string>{"http://127.0.0.1:4100"});
  unsetenv("CORVANE_CONNECTIVITY_CHECK_URL");
  unsetenv("CORVANE_SPEED_TEST_URL");
}

}  // namespace
