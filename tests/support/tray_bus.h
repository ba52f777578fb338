// The StatusNotifier tray as a desktop's tray host sees it, over the session
// bus of a DesktopSession: the registered items, their properties and icon,
// and their dbusmenu menus, whose entries can be clicked.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/desktop_session.h"

namespace tavrin::test {

// The texts between single quotes, in order: how gdbus prints strings.
std::vector<std::string> SingleQuoted(const std::string& text);

class TrayBus {
 public:
  struct Item {
    std::string bus;
    std::string path;
  };

  explicit TrayBus(const DesktopSession& session) : session_(session) {}

  // gdbus's printed answer, or "error: <why>".
  std::string Call(const std::string& dest, const std::string& path, const std::string& method,
                   std::vector<std::string> args = {}) const;
  // A property's value as text (the first quoted string of the answer).
  std::string Property(const Item& item, const std::string& name,
                       const std::string& iface = "org.kde.StatusNotifierItem") const;
  // The registered items, once there are n (what there is after timeout).
  std::vector<Item> Items(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The bytes of the icon file the item shows.
  std::string IconBytes(const Item& item) const;
  // The item's menu layout as gdbus prints it.
  std::string MenuLayout(const Item& item) const;
  // The id of the menu entry with that label; empty when there is none.
  std::string MenuEntryId(const Item& item, const std::string& label) const;
  // Clicks the entry, as a tray host does.
  void Click(const Item& item, const std::string& entryId) const;

 private:
  std::string itemPath(const std::string& bus) const;

  const DesktopSession& session_;
};

}  // namespace tavrin::test
