#pragma once
// The tray menu (Show Window, Connect, Disconnect, Quit) and its handlers. The handlers only
// show the window, ask the page to connect or disconnect, or quit; the page does the work.
#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "commands/app_handle.hpp"
#include "errors/error.hpp"

namespace corvane::tray {

struct MenuItem {
  std::string_view id;
  std::string_view label;
  bool enabled;
};

inline constexpr std::array<MenuItem, 4> TRAY_MENU = {{
    {"show", "Show Window", true},
    {"connect", "Connect", true},
    {"disconnect", "Disconnect", true},
    {"quit", "Quit", true},
}};

inline constexpr std::string_view TRAY_TOOLTIP = "Corvane - Disconnected";

// The tray image's file in the desktop user's runtime folder, and the theme icon used when
// there is no such folder.
inline constexpr std::string_view TRAY_ICON_FILE = "corvane-tray.png";
inline constexpr std::string_view TRAY_ICON_NAME = "corvane";

// What the handlers act on: the application's window, events and exit.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  virtual void show_main_window() = 0;  // show, then focus; nothing when the window is gone
  virtual commands::AppHandle& app() = 0;
  virtual void exit(int status) = 0;
};

// Menu handler: acts on the four identifiers of the tray menu and ignores any other.
void handle_menu_event(std::string_view id, TrayActions& actions);

enum class PointerEvent { Click, DoubleClick, Enter, Move, Leave };

// Tray item handler: a double-click (any button) shows the window; everything else is ignored.
void handle_tray_event(PointerEvent event, TrayActions& actions);

// The tray item on the desktop's status-notifier host (libayatana-appindicator). Kept for the
// life of the process once built.
class TrayIndicator {
 public:
  virtual ~TrayIndicator() = default;
};

// Builds the tray item with the menu, the tooltip and the tray image (`rgba`, width x height),
// written as TRAY_ICON_FILE into `icon_folder` (the desktop user's runtime folder; none: the
// theme's icon).
// Fails only when the menu or the item cannot be created. Without a session bus the item is
// still built but shows nowhere; that is logged, and the window stays the whole interface.
Result<std::unique_ptr<TrayIndicator>> setup_tray(TrayActions& actions, const std::uint8_t* rgba, int width,
                                                  int height, const std::filesystem::path& icon_folder);

}  // namespace corvane::tray
