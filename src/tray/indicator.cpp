#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.hpp"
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
    if (!icon_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir_, ec);
    }
  }
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string icon_dir_;
};

// The status-notifier host reads the icon from a file, as the desktop user: a folder of its
// own, readable by all (a picture, not a secret), made with mkdtemp.
std::string write_icon(const std::uint8_t* rgba, int width, int height) {
  std::string tmpl = "/tmp/corvane-tray-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return {};
  ::chmod(tmpl.c_str(), 0755);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                               nullptr, nullptr);
  GdkPixbuf* small = gdk_pixbuf_scale_simple(pixbuf, 64, 64, GDK_INTERP_BILINEAR);
  const std::string file = tmpl + "/corvane-tray.png";
  const bool ok = small && gdk_pixbuf_save(small, file.c_str(), "png", nullptr, nullptr);
  if (small) g_object_unref(small);
  g_object_unref(pixbuf);
  if (!ok) {
    std::filesystem::remove_all(tmpl);
    return {};
  }
  ::chmod(file.c_str(), 0644);
  return tmpl;
}

}  // namespace

std::expected<std::unique_ptr<TrayIndicator>, std::string> setup_tray(TrayActions& actions,
                                                                      const std::uint8_t* rgba, int width,
                                                                      int height) {
  auto tray = std::make_unique<AppIndicatorTray>();
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return std::unexpected(std::string("Failed to create the tray menu"));
  for (const auto& item : TRAY_MENU) {
    const std::string label(item.label);
    GtkWidget* w = gtk_menu_item_new_with_label(label.c_str());
    if (!w) return std::unexpected("Failed to create the menu item " + std::string(item.id));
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

  tray->icon_dir_ = write_icon(rgba, width, height);
  tray->indicator_ = app_indicator_new("corvane", "corvane-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator_) return std::unexpected(std::string("Failed to create the tray item"));
  if (!tray->icon_dir_.empty()) app_indicator_set_icon_theme_path(tray->indicator_, tray->icon_dir_.c_str());
  app_indicator_set_icon_full(tray->indicator_, "corvane-tray", "Corvane");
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
