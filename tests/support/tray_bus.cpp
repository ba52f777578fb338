#include "support/tray_bus.h"

#include <sstream>
#include <thread>

namespace tavrin::test {

using namespace std::chrono_literals;

std::vector<std::string> SingleQuoted(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = text.find('\''); at != std::string::npos;) {
    std::size_t end = text.find('\'', at + 1);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at + 1, end - at - 1));
    at = text.find('\'', end + 1);
  }
  return out;
}

std::string TrayBus::Call(const std::string& dest, const std::string& path,
                          const std::string& method, std::vector<std::string> args) const {
  std::vector<std::string> argv{"/usr/bin/gdbus", "call", "--session", "--dest", dest,
                                "--object-path",  path,   "--method",  method};
  // After "--", so that "-1" is an argument and not an option.
  argv.push_back("--");
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = session_.Run(argv);
  return r.exitCode == 0 ? r.out : "error: " + r.err;
}

std::string TrayBus::Property(const Item& item, const std::string& name,
                              const std::string& iface) const {
  std::string out = Call(item.bus, item.path, "org.freedesktop.DBus.Properties.Get", {iface, name});
  // "(<'value'>,)" or "(<objectpath '/x'>,)"
  std::vector<std::string> values = SingleQuoted(out);
  return values.empty() ? out : values[0];
}

std::vector<TrayBus::Item> TrayBus::Items(std::size_t n, std::chrono::milliseconds timeout) const {
  std::vector<Item> found;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    found.clear();
    std::string out = Call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.freedesktop.DBus.Properties.Get",
                           {"org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
    // Watchers list "bus name" or "bus name/object path".
    for (const std::string& entry : SingleQuoted(out)) {
      std::size_t slash = entry.find('/');
      if (slash == std::string::npos) {
        found.push_back({entry, itemPath(entry)});
      } else {
        found.push_back({entry.substr(0, slash), entry.substr(slash)});
      }
    }
    if (found.size() == n || std::chrono::steady_clock::now() > until) return found;
    std::this_thread::sleep_for(50ms);
  }
}

std::string TrayBus::itemPath(const std::string& bus) const {
  std::string tree = session_
                         .Run({"/usr/bin/gdbus", "introspect", "--session", "--dest", bus,
                               "--object-path", "/", "--recurse"})
                         .out;
  std::istringstream in(tree);
  for (std::string line; std::getline(in, line);) {
    std::size_t at = line.find("node /");
    if (at == std::string::npos) continue;
    std::string path = line.substr(at + 5, line.find(' ', at + 5) - at - 5);
    if (Call(bus, path, "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", "Id"})
            .starts_with("(<")) {
      return path;
    }
  }
  return "";
}

std::string TrayBus::IconBytes(const Item& item) const {
  std::string dir = Property(item, "IconThemePath");
  std::string name = Property(item, "IconName");
  return ReadFile(dir + "/" + name + ".png");
}

std::string TrayBus::MenuLayout(const Item& item) const {
  return Call(item.bus, Property(item, "Menu"), "com.canonical.dbusmenu.GetLayout",
              {"0", "-1", "@as []"});
}

std::string TrayBus::MenuEntryId(const Item& item, const std::string& label) const {
  // Each entry reads "(id, {..., 'label': <'Open'>, ...}, [])".
  std::string layout = MenuLayout(item);
  std::size_t at = layout.find("'label': <'" + label + "'>");
  if (at == std::string::npos) return "";
  std::size_t open = layout.rfind('(', at);
  return layout.substr(open + 1, layout.find(',', open) - open - 1);
}

void TrayBus::Click(const Item& item, const std::string& entryId) const {
  Call(item.bus, Property(item, "Menu"), "com.canonical.dbusmenu.Event",
       {entryId, "clicked", "<int32 0>", "0"});
}

}  // namespace tavrin::test
