#pragma once
// Serving the embedded page to the web view.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "context/assets.hpp"

namespace corvane::desktop {

// The asset for a request path: the file itself, or the page for any path that names no file
// (the page routes by history paths such as "/servers"). Null only when the page is missing.
const context::EmbeddedAsset* resolve_asset(const context::EmbeddedAssets& assets,
                                            std::string_view path);

// Decompresses one asset's brotli stream.
std::expected<std::string, std::string> decompress_brotli(std::span<const std::uint8_t> packed);

}  // namespace corvane::desktop
