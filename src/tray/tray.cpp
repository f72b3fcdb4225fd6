#include "tray/tray.hpp"

namespace corvane::tray {

void handle_menu_event(std::string_view id, TrayActions& actions) {
  if (id == "show") {
    actions.show_main_window();
  } else if (id == "connect") {
    actions.app().emit(commands::EVENT_TRAY_CONNECT, nullptr);
  } else if (id == "disconnect") {
    actions.app().emit(commands::EVENT_TRAY_DISCONNECT, nullptr);
  } else if (id == "quit") {
    // Ends the main loop; the exit steps after it take a running tunnel down (routes and DNS
    // back, its backend session ended) before the process goes, and the guardian puts the ad
    // blocker's system proxy and QUIC block back once the process is gone.
    actions.exit(0);
  }
}

void handle_tray_event(PointerEvent event, TrayActions& actions) {
  if (event == PointerEvent::DoubleClick) actions.show_main_window();
}

}  // namespace corvane::tray
