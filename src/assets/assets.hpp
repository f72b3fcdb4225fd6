#pragma once
// The page's files as the program carries them: each one brotli-compressed, decompressed only
// when the web view asks for it. The table is generated from the built page when the program is
// built (tools/embed_assets writes it; this folder's CMakeLists.txt runs the page build and the
// generator).
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::assets {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/index-….js"
  std::string_view content_type;  // "text/html; charset=utf-8", …
  std::span<const std::uint8_t> brotli;
};

struct EmbeddedAssets {
  std::span<const EmbeddedAsset> entries;
  // The content-security-policy hash source of the page's script: 'sha256-<base64>'.
  std::string_view global_script_hash;

  const EmbeddedAsset* find(std::string_view path) const {
    for (const auto& e : entries)
      if (e.path == path) return &e;
    return nullptr;
  }
};

// The page this build embeds (library corvane_assets).
extern const EmbeddedAssets WEB_ASSETS;

}  // namespace corvane::assets
