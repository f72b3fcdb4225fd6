#pragma once
// Serving the embedded page to the web view.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.hpp"
#include "errors/error.hpp"

namespace corvane::desktop {

// The asset for a request path: the file itself, or the page for any path that names no file
// (the page routes by history paths such as "/servers"). Null only when the page is missing.
const assets::EmbeddedAsset* resolve_asset(const assets::EmbeddedAssets& assets,
                                            std::string_view path);

// Decompresses one asset's brotli stream.
Result<std::string> decompress_brotli(std::span<const std::uint8_t> packed);

// The scheme, host and port of an http or https address with a plain host name or address;
// empty for anything else (so a setting can never add words to the policy).
std::string web_origin(std::string_view url);

// The page's content-security policy: only the app's own script runs, and the page may request
// its own origin plus `connect_origins` (the network monitor's two services).
std::string page_policy(std::string_view script_hash, std::span<const std::string> connect_origins);

// The origins of the network monitor's addresses (settings), each once.
std::vector<std::string> monitor_origins();

}  // namespace corvane::desktop
