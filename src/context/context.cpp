#include "context/context.hpp"

#include "corvane/version.hpp"

#include <algorithm>
#include <bit>

namespace corvane::context {
namespace {

// One pixel, #4F8CFF fully opaque, as the four bytes red, green, blue, alpha in memory.
constexpr std::uint32_t kPixel = std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{0x4F, 0x8C, 0xFF, 0xFF});

template <std::size_t Side>
constexpr std::array<std::uint32_t, Side * Side> solid_image() {
  std::array<std::uint32_t, Side * Side> px{};
  for (auto& p : px) p = kPixel;
  return px;
}

// Stored decoded in the program image and referred to in place.
constexpr auto kWindowIcon = solid_image<32>();
constexpr auto kTrayIcon = solid_image<512>();

template <std::size_t N>
std::span<const std::uint8_t> bytes_of(const std::array<std::uint32_t, N>& px) {
  return {reinterpret_cast<const std::uint8_t*>(px.data()), N * 4};
}

constexpr WindowConfig kWindows[] = {{
    .label = "main",
    .title = "Corvane",
    .page = "index.html",
    .width = 900,
    .height = 600,
    // The minimum height exceeds the opening height; both are handed on as they stand.
    .min_width = 380,
    .min_height = 640,
    .centered = true,
    .decorations = false,
    .resizable = true,
    .visible = true,
}};

// What the window does for its page and nothing more: the title bar's operations, the
// application's name and version, the network monitor's addresses, and opening a target with
// the system handler. Anything else the page asks for is refused before it is looked at.
constexpr std::string_view kGranted[] = {
    "window:minimize", "window:maximize", "window:unmaximize", "window:toggle_maximize",
    "window:is_maximized", "window:close", "window:start_dragging",
    "app:version", "app:name", "app:identifier", "app:monitor_endpoints",
    "shell:open",
};

}  // namespace

AppContext build_context(const assets::EmbeddedAssets& page_assets) {
  return AppContext{
      .identity = {.product_name = "Corvane",
                   .version = CORVANE_VERSION,
                   .identifier = "org.corvane.client"},
      .windows = kWindows,
      .window_icon = {32, 32, bytes_of(kWindowIcon)},
      .tray_icon = {512, 512, bytes_of(kTrayIcon)},
      .page_assets = &page_assets,
  };
}

bool allowed(std::string_view label, std::string_view origin, std::string_view operation) {
  // One window, one origin: a page from anywhere else, or any other window, gets nothing.
  if (label != "main" || origin != APP_ORIGIN) return false;
  return std::ranges::find(kGranted, operation) != std::end(kGranted);
}

std::span<const std::string_view> granted_operations() { return kGranted; }

}  // namespace corvane::context
