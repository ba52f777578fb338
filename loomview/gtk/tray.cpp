#include <glib/gstdio.h>

#include <cctype>
#include <utility>

#include "loomview/gtk/backend.h"

namespace loomview::gtk {

namespace {

struct ItemAction {
  std::weak_ptr<Core> core;
  std::string label;
  std::shared_ptr<std::function<void()>> action;
};

void onActivate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemAction*>(data);
  if (std::shared_ptr<Core> core = item->core.lock()) {
    core->Go("menu " + item->label, [action = item->action] { (*action)(); });
  }
}

// The StatusNotifier id, also part of the item's object path.
std::string indicatorId(const std::string& name) {
  std::string id;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    id += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-';
  }
  return id.empty() ? "loomview" : id;
}

}  // namespace

void MenuImpl::Add(const std::string& label, std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    items_.push_back({label, std::make_shared<std::function<void()>>(std::move(action))});
  }
  changed();
}

void MenuImpl::AddSeparator() {
  {
    std::lock_guard lock(mu_);
    items_.push_back({"", nullptr});
  }
  changed();
}

std::vector<MenuImpl::Item> MenuImpl::Items() const {
  std::lock_guard lock(mu_);
  return items_;
}

void MenuImpl::changed() {
  std::shared_ptr<Core> core = core_.lock();
  if (!core) return;
  // Only compared, never followed: the menu may be gone when this runs.
  const Menu* key = this;
  core->Post([weak = core_, key] {
    std::shared_ptr<Core> core = weak.lock();
    if (!core) return;
    std::vector<std::shared_ptr<TrayImpl>> trays;
    {
      std::lock_guard lock(core->mu);
      trays = core->trays;
    }
    for (auto& tray : trays) {
      if (tray->Uses(key)) tray->ApplyMenu();
    }
  });
}

TrayImpl::~TrayImpl() {
  removeFiles();
}

void TrayImpl::postApply(void (TrayImpl::*apply)()) {
  if (std::shared_ptr<Core> core = core_.lock()) {
    core->Post([weak = weak_from_this(), apply] {
      if (auto tray = weak.lock()) (tray.get()->*apply)();
    });
  }
}

void TrayImpl::SetLabel(const std::string& label) {
  {
    std::lock_guard lock(mu_);
    label_ = label;
  }
  postApply(&TrayImpl::ApplyLabel);
}

void TrayImpl::SetMenu(std::shared_ptr<Menu> menu) {
  {
    std::lock_guard lock(mu_);
    menu_ = std::dynamic_pointer_cast<MenuImpl>(menu);
  }
  postApply(&TrayImpl::ApplyMenu);
}

void TrayImpl::SetIcon(std::string_view png) {
  {
    std::lock_guard lock(mu_);
    light_ = png;
  }
  applyIconNow();
}

void TrayImpl::SetDarkModeIcon(std::string_view png) {
  {
    std::lock_guard lock(mu_);
    dark_ = png;
  }
  applyIconNow();
}

void TrayImpl::SetIcons(std::string_view light, std::string_view dark) {
  {
    std::lock_guard lock(mu_);
    light_ = light;
    dark_ = dark;
  }
  applyIconNow();
}

void TrayImpl::applyIconNow() {
  // Before the loop runs, Create() applies what is kept; after it, nothing shows.
  if (std::shared_ptr<Core> core = core_.lock()) core->IfRunning([this] { ApplyIcon(); });
}

bool TrayImpl::Uses(const Menu* menu) const {
  std::lock_guard lock(mu_);
  return menu_.get() == menu;
}

void TrayImpl::Create() {
  std::shared_ptr<Core> core = core_.lock();
  if (!core || indicator_) return;
  g_autoptr(GError) error = nullptr;
  g_autofree char* dir = g_dir_make_tmp("loomview-tray-XXXXXX", &error);
  if (!dir) {
    core->logger.Error("cannot make the tray's icon folder",
                       {{"error", std::string(error ? error->message : "")}});
  } else {
    dir_ = dir;
  }
  std::string id = indicatorId(core->options.Name);
  indicator_ = app_indicator_new_with_path(id.c_str(), "",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
  app_indicator_set_title(indicator_, core->options.Name.c_str());
  ApplyMenu();
  ApplyLabel();
  ApplyIcon();
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  core->logger.Debug("tray created", {{"id", id}});
}

void TrayImpl::Remove() {
  if (!indicator_) return;
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_clear_object(&indicator_);
  nativeMenu_ = nullptr;
  shownIcon_.clear();
  removeFiles();
}

void TrayImpl::removeFiles() {
  if (!iconFile_.empty()) g_unlink(iconFile_.c_str());
  iconFile_.clear();
  if (!dir_.empty()) g_rmdir(dir_.c_str());
  dir_.clear();
}

void TrayImpl::ApplyLabel() {
  if (!indicator_) return;
  std::string label;
  {
    std::lock_guard lock(mu_);
    label = label_;
  }
  app_indicator_set_label(indicator_, label.c_str(), label.c_str());
}

void TrayImpl::ApplyMenu() {
  if (!indicator_) return;
  std::shared_ptr<MenuImpl> menu;
  {
    std::lock_guard lock(mu_);
    menu = menu_;
  }
  GtkWidget* native = gtk_menu_new();
  if (menu) {
    for (const MenuImpl::Item& item : menu->Items()) {
      GtkWidget* entry;
      if (!item.action) {
        entry = gtk_separator_menu_item_new();
      } else {
        entry = gtk_menu_item_new_with_label(item.label.c_str());
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(onActivate),
            new ItemAction{core_, item.label, item.action},
            [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
            GConnectFlags{});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(native), entry);
    }
  }
  gtk_widget_show_all(native);
  // The indicator takes the menu over and drops the one before.
  app_indicator_set_menu(indicator_, GTK_MENU(native));
  nativeMenu_ = native;
}

void TrayImpl::ApplyIcon() {
  std::shared_ptr<Core> core = core_.lock();
  if (!indicator_ || !core || dir_.empty()) return;
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    bytes = core->dark ? (dark_.empty() ? light_ : dark_) : (light_.empty() ? dark_ : light_);
  }
  if (bytes.empty() || bytes == shownIcon_) return;
  // A new name each time: hosts cache icons by name.
  std::string name = "icon-" + std::to_string(++iconCount_);
  std::string path = dir_ + "/" + name + ".png";
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &error)) {
    core->logger.Error("cannot write the tray icon",
                       {{"path", path}, {"error", std::string(error ? error->message : "")}});
    return;
  }
  app_indicator_set_icon_theme_path(indicator_, dir_.c_str());
  app_indicator_set_icon_full(indicator_, name.c_str(), core->options.Name.c_str());
  if (!iconFile_.empty()) g_unlink(iconFile_.c_str());
  iconFile_ = path;
  shownIcon_ = std::move(bytes);
}

}  // namespace loomview::gtk
