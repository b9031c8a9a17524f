#include "app/shell/gtk/tray.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <utility>
#include <vector>

namespace corvalin::shell::gtk {

namespace {

constexpr const char* indicator_id = "corvalin";

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// Whether the session has a StatusNotifierItem host to show the icon. Without one the indicator
// library falls back to a timer of its own that crashes on this platform, and nothing would show
// the icon anyway: the indicator waits for a host (one that starts after the program, as at login)
// and until then the menu exists without an icon (a second launch brings the window back).
bool tray_host_present(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned != FALSE;
}
constexpr const char* icon_name = "corvalin-tray";  // the file icon_name + ".png" in the folder

// Writes the icon into the private folder; false when it cannot be turned into a file there.
bool write_icon(const WindowIcon& icon, int folder_fd) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, window_icon_side,
                                               window_icon_side, window_icon_side * 4, nullptr, nullptr);
  if (!pixbuf) return false;
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) {
    g_clear_error(&error);
    return false;
  }
  const std::string name = std::string(icon_name) + ".png";
  const int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool written = fd >= 0;
  for (gsize done = 0; written && done < size;) {
    const ssize_t n = ::write(fd, png + done, size - done);
    if (n <= 0) written = false;
    else done += static_cast<gsize>(n);
  }
  if (fd >= 0) ::close(fd);
  g_free(png);
  return written;
}

}  // namespace

struct Tray::Parts {
  struct Item {
    Parts* parts;
    std::string id;
    std::string text;
    GtkWidget* widget;
  };

  std::function<void(std::string_view)> chosen;
  std::vector<std::unique_ptr<Item>> items;
  GtkWidget* menu = nullptr;
  AppIndicator* indicator = nullptr;
  std::string icon_folder;  // where the icon file was written; empty: no icon of its own
  // The session bus, held for the tray's life: the shared connection the indicator library asks
  // for as well (dropping the last hold of it closes it under the library's feet).
  GDBusConnection* bus = nullptr;
  guint host_watch = 0;  // waiting for a host to appear

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<Item*>(data);
    if (item->parts->chosen) item->parts->chosen(item->id);
  }

  // The indicator with the menu, shown at once; false when the library makes none.
  bool show_indicator() {
    indicator = icon_folder.empty()
                    ? app_indicator_new(indicator_id, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                    : app_indicator_new_with_path(indicator_id, icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  icon_folder.c_str());
    if (!indicator) return false;
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }

  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* parts = static_cast<Parts*>(data);
    g_bus_unwatch_name(std::exchange(parts->host_watch, 0));
    if (!parts->indicator) (void)parts->show_indicator();
  }
};

Result<std::unique_ptr<Tray>, std::string> Tray::create(const TrayLayout& layout,
                                                        std::function<void(std::string_view item_id)> chosen) {
  auto parts = std::make_unique<Parts>();
  parts->chosen = std::move(chosen);
  parts->menu = gtk_menu_new();
  if (!parts->menu) return make_unexpected(std::string("cannot create the tray menu"));
  g_object_ref_sink(parts->menu);
  for (const auto& layout_item : layout.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(layout_item.text.c_str());
    if (!widget) return make_unexpected("cannot create the menu item " + layout_item.id);
    auto item = std::make_unique<Parts::Item>(Parts::Item{parts.get(), layout_item.id, layout_item.text, widget});
    g_signal_connect(widget, "activate", G_CALLBACK(&Parts::on_activate), item.get());
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu), widget);
    parts->items.push_back(std::move(item));
  }

  if (layout.icon && layout.icon_folder_fd >= 0 && write_icon(*layout.icon, layout.icon_folder_fd))
    parts->icon_folder = layout.icon_folder.string();

  parts->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!parts->bus) return std::unique_ptr<Tray>(new Tray(std::move(parts)));
  if (!tray_host_present(parts->bus)) {
    // Called on this (main) thread's loop; the watch goes with the tray.
    parts->host_watch = g_bus_watch_name_on_connection(parts->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       &Parts::on_host_appeared, nullptr, parts.get(), nullptr);
    return std::unique_ptr<Tray>(new Tray(std::move(parts)));
  }
  if (!parts->show_indicator()) return make_unexpected(std::string("cannot create the tray icon"));
  return std::unique_ptr<Tray>(new Tray(std::move(parts)));
}

Tray::Tray(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Tray::~Tray() {
  if (parts_->host_watch != 0) g_bus_unwatch_name(parts_->host_watch);
  if (parts_->indicator) g_object_unref(parts_->indicator);
  if (parts_->menu) g_object_unref(parts_->menu);
  if (parts_->bus) g_object_unref(parts_->bus);
}

Result<void, std::string> Tray::set_text(std::string_view item_id, std::string_view text) {
  for (auto& item : parts_->items) {
    if (item->id != item_id) continue;
    item->text = std::string(text);
    gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), item->text.c_str());
    return {};
  }
  return make_unexpected("no menu item " + std::string(item_id));
}

TrayState Tray::state() const {
  TrayState state{.created = true, .items = {}};
  for (const auto& item : parts_->items) state.items.push_back(MenuItemSpec{item->id, item->text});
  return state;
}

}  // namespace corvalin::shell::gtk
