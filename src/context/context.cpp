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
    .focus = true,
}};

constexpr std::string_view kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png",
                                             "icons/128x128@2x.png", "icons/icon.icns",
                                             "icons/icon.ico"};

// The resolved grant for window "main": the default sets of the framework's core groups, the
// title bar's window operations and opening a target with the system handler. Nothing else.
constexpr std::string_view kGranted[] = {
    // application information
    "app:version", "app:name", "app:identifier", "app:bundle_type", "app:framework_version",
    "app:monitor_endpoints",
    "app:register_listener", "app:remove_listener",
    // events
    "event:emit", "event:emit_to", "event:listen", "event:unlisten",
    // images
    "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
    // menus
    "menu:new", "menu:append", "menu:prepend", "menu:insert", "menu:remove", "menu:remove_at",
    "menu:items", "menu:get", "menu:popup", "menu:create_default", "menu:set_as_app_menu",
    "menu:set_as_window_menu", "menu:set_as_help_menu_for_nsapp", "menu:text", "menu:set_text",
    "menu:is_enabled", "menu:set_enabled", "menu:set_accelerator", "menu:is_checked",
    "menu:set_checked", "menu:set_icon",
    // paths
    "path:basename", "path:dirname", "path:extname", "path:is_absolute", "path:join",
    "path:normalize", "path:resolve", "path:resolve_directory",
    // resources
    "resources:close",
    // tray
    "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon", "tray:set_icon_as_template",
    "tray:set_menu", "tray:set_show_menu_on_left_click", "tray:set_temp_dir_path", "tray:set_title",
    "tray:set_tooltip", "tray:set_visible",
    // web views
    "webview:get_all_webviews", "webview:internal_toggle_devtools", "webview:webview_position",
    "webview:webview_size",
    // windows: the default queries ...
    "window:available_monitors", "window:cursor_position", "window:get_all_windows",
    "window:inner_position", "window:inner_size", "window:outer_position", "window:outer_size",
    "window:is_always_on_top", "window:is_closable", "window:is_decorated", "window:is_enabled",
    "window:is_focused", "window:is_fullscreen", "window:is_maximizable", "window:is_maximized",
    "window:is_minimizable", "window:is_minimized", "window:is_resizable", "window:is_visible",
    "window:monitor_from_point", "window:primary_monitor", "window:scale_factor", "window:theme",
    "window:title", "window:toggle_maximize",
    // ... and the page's own title bar
    "window:close", "window:minimize", "window:maximize", "window:unmaximize",
    "window:start_dragging",
    // shell
    "shell:open",
};

}  // namespace

AppContext build_context(const EmbeddedAssets& assets) {
  return AppContext{
      .identity = {.product_name = "Corvane",
                   .version = CORVANE_VERSION,
                   .identifier = "org.corvane.client",
                   .package_name = "corvane-client"},
      .windows = kWindows,
      .tray = {.id = "main",
               .icon_path = "icons/icon.png",
               .icon_as_template = true,
               .menu_on_left_click = true,
               .tooltip = "Corvane"},
      .url_scheme = "corvane",
      .dev_url = "http://localhost:1420/",
      .bundle_icons = kBundleIcons,
      .window_icon = {32, 32, bytes_of(kWindowIcon)},
      .tray_icon = {512, 512, bytes_of(kTrayIcon)},
      .assets = &assets,
      .withdraw_global_script_object = true,
  };
}

bool allowed(std::string_view label, std::string_view origin, std::string_view operation) {
  // One window, one origin: a page from anywhere else, or any other window, gets nothing.
  if (label != "main" || origin != APP_ORIGIN) return false;
  return std::ranges::find(kGranted, operation) != std::end(kGranted);
}

std::span<const std::string_view> granted_operations() { return kGranted; }

}  // namespace corvane::context
