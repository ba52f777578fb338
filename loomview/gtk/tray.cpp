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
