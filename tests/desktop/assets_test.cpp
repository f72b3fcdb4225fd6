#include <gtest/gtest.h>

#include "desktop/assets.hpp"

using namespace corvane;

namespace {

TEST(AssetServing, FilesByPathAndThePageForEverythingElse) {
  const auto& assets = context::WEB_ASSETS;
  const auto* index = assets.find("/index.html");
  ASSERT_NE(index, nullptr);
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
  const auto& packed = context::WEB_ASSETS.find("/world-110m.json")->brotli;
  EXPECT_FALSE(desktop::decompress_brotli(packed.first(packed.size() / 2)));
}

}  // namespace
