// The tray as an Ayatana AppIndicator (a StatusNotifier item). Its image is
// a PNG file in a private folder, a new name for each image since hosts cache
// icons by name.
#include <glib/gstdio.h>

#include <cctype>
#include <utility>

#include "loomview/gtk/gtk_backend.h"

namespace loomview::gtk {

namespace {

// The StatusNotifier id, also part of the item's object path.
std::string indicatorId(const std::string& name) {
  std::string id;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    id += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-';
  }
  return id.empty() ? "loomview" : id;
}

void onActivate(GtkMenuItem*, gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
}

// The notification service's answer: its id for the notification, or why
// there is none (no service on the bus, say).
void onNotified(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Life> owner(static_cast<Life*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  GtkBackend* backend = **owner;
  if (!backend) return;
  if (!reply) {
    backend->host.Log().Error("notification not shown",
                              {{"error", std::string(error ? error->message : "")}});
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  backend->host.Log().Debug("notification shown", {{"id", std::int64_t{id}}});
}

class Indicator final : public detail::NativeTray {
 public:
  explicit Indicator(GtkBackend& backend) : backend_(backend) {
    const std::string& name = backend_.host.Options().Name;
    g_autoptr(GError) error = nullptr;
    g_autofree char* dir = g_dir_make_tmp("loomview-tray-XXXXXX", &error);
    if (!dir) {
      backend_.host.Log().Error("cannot make the tray's icon folder",
                                {{"error", std::string(error ? error->message : "")}});
    } else {
      dir_ = dir;
    }
    std::string id = indicatorId(name);
    indicator_ = app_indicator_new_with_path(
        id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
    app_indicator_set_title(indicator_, name.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~Indicator() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_clear_object(&indicator_);
    if (!iconFile_.empty()) g_unlink(iconFile_.c_str());
    if (!dir_.empty()) g_rmdir(dir_.c_str());
  }

 protected:
  bool set_image_impl(std::string_view png) override {
    if (dir_.empty()) return false;
    std::string name = "icon-" + std::to_string(++iconCount_);
    std::string path = dir_ + "/" + name + ".png";
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(path.c_str(), png.data(), static_cast<gssize>(png.size()), &error)) {
      backend_.host.Log().Error(
          "cannot write the tray icon",
          {{"path", path}, {"error", std::string(error ? error->message : "")}});
      return false;
    }
    app_indicator_set_icon_theme_path(indicator_, dir_.c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), backend_.host.Options().Name.c_str());
    if (!iconFile_.empty()) g_unlink(iconFile_.c_str());
    iconFile_ = path;
    return true;
  }

  void set_label_impl(const std::string& label) override {
    app_indicator_set_label(indicator_, label.c_str(), label.c_str());
  }

  // Notify of org.freedesktop.Notifications on the session bus, with the
  // tray's current image as the icon. Not waited for: the answer is logged.
  void notify_impl(const std::string& title, const std::string& body) override {
    g_autoptr(GError) error = nullptr;
    // The process's shared connection, already open for the indicator.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      backend_.host.Log().Error(
          "notification not shown",
          {{"error", std::string(error ? error->message : "no session bus")}});
      return;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    const std::string& name = backend_.host.Options().Name;
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", name.c_str(), 0u, iconFile_.c_str(),
                                         title.c_str(), body.c_str(), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                           onNotified, new Life(backend_.life()));
  }

  void set_menu_impl(const std::vector<detail::NativeMenuItem>& items) override {
    GtkWidget* native = gtk_menu_new();
    for (const detail::NativeMenuItem& item : items) {
      GtkWidget* entry;
      if (!item.OnClick) {
        entry = gtk_separator_menu_item_new();
      } else {
        entry = gtk_menu_item_new_with_label(item.Label.c_str());
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(onActivate), new std::function<void()>(item.OnClick),
            [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
            GConnectFlags{});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(native), entry);
    }
    gtk_widget_show_all(native);
    // The indicator takes the menu over and drops the one before.
    app_indicator_set_menu(indicator_, GTK_MENU(native));
  }

 private:
  GtkBackend& backend_;
  AppIndicator* indicator_ = nullptr;
  std::string dir_;
  std::string iconFile_;
  std::uint64_t iconCount_ = 0;
};

}  // namespace

std::unique_ptr<detail::NativeTray> NewGtkTray(GtkBackend& backend) {
  return std::make_unique<Indicator>(backend);
}

}  // namespace loomview::gtk
