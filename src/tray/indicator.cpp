#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "errors/os_error.hpp"
#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "tray/tray.hpp"

namespace corvane::tray {

namespace {

struct ItemData {
  TrayActions* actions;
  std::string id;
};

class AppIndicatorTray final : public TrayIndicator {
 public:
  ~AppIndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
  }
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

// The status-notifier host, the desktop user's, loads the tray image from a file, named to the
// indicator by its absolute path. It is kept under one name in the user's runtime folder and
// replaced at each start: the process ends without running any clean-up, so a folder made per
// start would pile up.
std::string write_icon(const std::filesystem::path& folder, const std::uint8_t* rgba, int width, int height) {
  if (folder.empty()) return {};
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                               nullptr, nullptr);
  GdkPixbuf* small = gdk_pixbuf_scale_simple(pixbuf, 64, 64, GDK_INTERP_BILINEAR);
  g_object_unref(pixbuf);
  gchar* png = nullptr;
  gsize size = 0;
  const bool encoded = small && gdk_pixbuf_save_to_buffer(small, &png, &size, "png", nullptr, nullptr);
  if (small) g_object_unref(small);
  if (!encoded) return {};
  const std::filesystem::path file = folder / TRAY_ICON_FILE;
  // A picture, readable by all; the folder is the user's, so never through a link they left.
  auto written = platform::write_file_atomic(file, std::string_view(png, size), {.mode = 0644, .sync_directory = false});
  g_free(png);
  if (!written) {
    CLOG_WARN("tray", "Cannot write the tray image", {"error", errors::os_error_description(written.error().os_errno())});
    return {};
  }
  return file.string();
}

}  // namespace

Result<std::unique_ptr<TrayIndicator>> setup_tray(TrayActions& actions, const std::uint8_t* rgba, int width,
                                                  int height, const std::filesystem::path& icon_folder) {
  auto tray = std::make_unique<AppIndicatorTray>();
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return std::unexpected(Error(Error::Code::other, "Failed to create the tray menu"));
  for (const auto& item : TRAY_MENU) {
    const std::string label(item.label);
    GtkWidget* w = gtk_menu_item_new_with_label(label.c_str());
    if (!w) return std::unexpected(Error(Error::Code::other, "Failed to create the menu item " + std::string(item.id)));
    gtk_widget_set_sensitive(w, item.enabled);
    auto* data = new ItemData{&actions, std::string(item.id)};
    g_signal_connect_data(
        w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
          auto* item = static_cast<ItemData*>(d);
          handle_menu_event(item->id, *item->actions);
        }),
        data, [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  tray->menu_ = menu;

  // Never an icon theme path: the indicator's theme-path handling reads past its array.
  const std::string icon_file = write_icon(icon_folder, rgba, width, height);
  const std::string icon = icon_file.empty() ? std::string(TRAY_ICON_NAME) : icon_file;
  tray->indicator_ = app_indicator_new("corvane", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator_) return std::unexpected(Error(Error::Code::other, "Failed to create the tray item"));
  app_indicator_set_icon_full(tray->indicator_, icon.c_str(), "Corvane");
  const std::string tooltip(TRAY_TOOLTIP);
  app_indicator_set_title(tray->indicator_, tooltip.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(menu));
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    CLOG_WARN("tray", "No session bus: the tray menu is not shown; the window is the whole interface");
  } else {
    CLOG_INFO("tray", "Tray menu registered on the session bus");
    g_object_unref(bus);
  }
  return std::unique_ptr<TrayIndicator>(std::move(tray));
}

}  // namespace corvane::tray
