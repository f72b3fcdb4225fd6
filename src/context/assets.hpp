#pragma once
// The page's files as the program carries them: each one brotli-compressed, decompressed only
// when the web view asks for it.
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::context {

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

// The table generated from web/dist when the program is built (library corvane_web_assets).
extern const EmbeddedAssets WEB_ASSETS;

}  // namespace corvane::context
