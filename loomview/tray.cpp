// The tray's rules, whatever the desktop: what it keeps before its native
// icon exists, which of its two images matches the colour scheme, and menu
// clicks that run their actions in tasks of their own.
#include <utility>

#include "loomview/core.h"

namespace loomview::detail {

// The action sits behind a shared pointer, so copies from Items() and the click handlers made by
// ApplyMenu() share one callable.
void MenuImpl::Add(const std::string& label, std::function<void()> action) {
  {
    std::lock_guard lock(mu_);
    items_.push_back({label, std::make_shared<std::function<void()>>(std::move(action))});
  }
  // Outside the lock, since the refresh ends in Items(), which takes mu_ again.
  changed();
}

void MenuImpl::AddSeparator() {
  {
    std::lock_guard lock(mu_);
    // The null action marks the separator; ApplyMenu() never looks at the empty label.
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
      // Copied so that core->mu is free while each tray takes its own lock and calls native code;
      // the shared pointers keep the trays alive meanwhile.
      trays = core->trays;
    }
    for (auto& tray : trays) {
      if (tray->Uses(key)) tray->ApplyMenu();
    }
  });
}

// The task holds only weak references, so a tray or core that is gone by then is skipped.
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
  // ApplyLabel() reads label_ when it runs, so after several quick calls the last label wins.
  // Before Create() it finds no native_ and does nothing.
  postApply(&TrayImpl::ApplyLabel);
}

void TrayImpl::SetMenu(std::shared_ptr<Menu> menu) {
  {
    std::lock_guard lock(mu_);
    // A menu that is not a MenuImpl becomes null here, and ApplyMenu() then shows an empty list.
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
    // Both change under one lock, so ApplyIcon() never sees a new image paired with an old one.
    light_ = light;
    dark_ = dark;
  }
  applyIconNow();
}

void TrayImpl::applyIconNow() {
  // Before the loop runs, Create() applies what is kept; after it, nothing shows.
  if (std::shared_ptr<Core> core = core_.lock()) core->IfRunning([this] { ApplyIcon(); });
}

void TrayImpl::Notify(const std::string& title, const std::string& body) {
  std::shared_ptr<Core> core = core_.lock();
  if (!core) return;
  bool handed = false;
  // handed is written by reference and read right after, which relies on IfRunning() finishing the
  // lambda before it returns.
  core->IfRunning([&] {
    if (!native_) return;
    native_->Notify(title, body);
    handed = true;
  });
  if (!handed) {
    core->logger.Warn("notification dropped", {{"reason", std::string("no tray icon")}});
    return;
  }
  core->logger.Debug("notification handed to the desktop", {{"title", title}});
}

bool TrayImpl::Uses(const Menu* menu) const {
  std::lock_guard lock(mu_);
  return menu_.get() == menu;
}

void TrayImpl::Create() {
  std::shared_ptr<Core> core = core_.lock();
  // A second call changes nothing, but after a failed creation native_ is still null and a later
  // call tries again.
  if (!core || native_) return;
  native_ = core->backend->NewTray();
  if (!native_) {
    core->logger.Error("tray not created");
    return;
  }
  // Only now, with native_ set, do these have any effect; they show what was stored earlier.
  ApplyMenu();
  ApplyLabel();
  ApplyIcon();
  core->logger.Debug("tray created", {{"name", core->options.Name}});
}

void TrayImpl::Remove() {
  native_.reset();
  // Otherwise a tray created again with the same image would be taken as already showing it.
  shownIcon_.clear();
}

void TrayImpl::ApplyLabel() {
  if (!native_) return;
  std::string label;
  {
    std::lock_guard lock(mu_);
    label = label_;
  }
  native_->SetLabel(label);
}

void TrayImpl::ApplyMenu() {
  if (!native_) return;
  std::shared_ptr<MenuImpl> menu;
  {
    std::lock_guard lock(mu_);
    menu = menu_;
  }
  std::vector<NativeMenuItem> items;
  if (menu) {
    for (const MenuImpl::Item& item : menu->Items()) {
      if (!item.action) {
        // An item without OnClick is how the native tray learns of a separator.
        items.push_back({});
        continue;
      }
      // The handler owns the action but neither menu nor tray, so a click still works after both
      // are gone. A label "Quit" names its task "menu Quit".
      items.push_back({item.label, [weak = core_, label = item.label, action = item.action] {
                         if (std::shared_ptr<Core> core = weak.lock()) {
                           core->Go("menu " + label, [action] { (*action)(); });
                         }
                       }});
    }
  }
  native_->SetMenu(items);
}

void TrayImpl::ApplyIcon() {
  std::shared_ptr<Core> core = core_.lock();
  if (!native_ || !core) return;
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    // Either image stands in for a missing one: with trayDark set and dark_ empty, light_ is
    // shown.
    bytes = core->trayDark ? (dark_.empty() ? light_ : dark_) : (light_.empty() ? dark_ : light_);
  }
  if (bytes.empty() || bytes == shownIcon_) return;
  // On failure shownIcon_ stays as it was, so the same bytes are tried again next time.
  if (!native_->SetImage(bytes)) return;
  shownIcon_ = std::move(bytes);
  core->logger.Debug("tray image shown",
                     {{"scheme", std::string(core->trayDark ? "dark" : "light")},
                      {"bytes", std::int64_t(shownIcon_.size())}});
}

}  // namespace loomview::detail
