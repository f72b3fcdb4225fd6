#pragma once
// The application's fixed configuration: identity, the one window, the embedded images and the
// grant that decides which of the window's own operations the page may call.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "assets/assets.hpp"

namespace corvane::context {

struct Identity {
  std::string_view product_name;  // "Corvane"
  std::string_view version;       // the project's, from corvane/version.hpp
  std::string_view identifier;    // "org.corvane.client"
};

struct WindowConfig {
  std::string_view label;  // "main"
  std::string_view title;  // "Corvane"
  std::string_view page;   // "index.html"
  int width, height;
  int min_width, min_height;
  bool centered;
  bool decorations;
  bool resizable;
  bool visible;
};

struct Image {
  int width, height;
  std::span<const std::uint8_t> rgba;  // decoded, 8 bits per channel, row after row
};

struct AppContext {
  Identity identity;
  std::span<const WindowConfig> windows;
  Image window_icon;  // 32 x 32
  Image tray_icon;    // 512 x 512
  const assets::EmbeddedAssets* page_assets;
};

// Builds the context around the embedded page. The images are referred to where the program
// stores them; nothing is decoded or copied.
AppContext build_context(const assets::EmbeddedAssets& page_assets);

// ---- permission grant -------------------------------------------------------------------

// The only origin the grant covers: the page served from the embedded assets.
inline constexpr std::string_view APP_SCHEME = "corvane-app";
inline constexpr std::string_view APP_ORIGIN = "corvane-app://localhost";

// Whether the page in the window `label`, loaded from `origin`, may call the window's own
// operation `operation` ("window:minimize", "shell:open", …). The application's commands are
// not subject to the grant.
bool allowed(std::string_view label, std::string_view origin, std::string_view operation);

// The operations the grant allows, for inspection and tests.
std::span<const std::string_view> granted_operations();

}  // namespace corvane::context
