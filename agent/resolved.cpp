#include "agent/resolved.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "agent/log.h"
#include "agent/resolv_conf.h"

extern char** environ;

namespace tavrin::agent {

namespace {

constexpr const char* kBusName = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// resolved uses a link for unicast DNS only when it has a routable address.
// A host address from the link-local range, given global scope, routes
// nothing anywhere.
constexpr const char* kLinkAddress = "169.254.53.153/32";
constexpr int kCallTimeoutMs = 5000;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Bus = std::unique_ptr<GDBusConnection, ObjectUnref>;

core::Result<Bus> systemBus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (bus == nullptr) {
    std::string text = err != nullptr ? err->message : "no system bus";
    if (err != nullptr) g_error_free(err);
    return core::Fail(core::NewError("system bus: " + text));
  }
  return Bus(bus);
}

// Calls a method and drops its result; the error names the method.
core::Result<void> call(GDBusConnection* bus, const char* bus_name, const char* path,
                        const char* iface, const char* method, GVariant* args) {
  GError* err = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, bus_name, path, iface, method, args, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  if (reply == nullptr) {
    std::string text = err != nullptr ? err->message : "failed";
    if (err != nullptr) g_error_free(err);
    return core::Fail(core::NewError(fmt::format("{}: {}", method, text)));
  }
  g_variant_unref(reply);
  return {};
}

// Runs iproute2's `ip` with `args`; an error unless it exits with 0.
core::Result<void> ip(std::vector<std::string> args) {
  std::string binary;
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(candidate, X_OK) == 0) {
      binary = candidate;
      break;
    }
  }
  if (binary.empty()) return core::Fail("ip (iproute2) not found");
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0)
    return core::Fail(core::NewError(fmt::format("spawn {}: {}", binary, std::strerror(rc))));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) line += std::string(" ") + argv[i];
    return core::Fail(core::NewError("ip" + line + " failed"));
  }
  return {};
}

}  // namespace

ResolvedLink::ResolvedLink(const core::file::Folder& folder, std::string givenLink)
    : folder_(folder), givenLink_(std::move(givenLink)) {}

bool PointsAtResolvedStub(const std::string& resolvConfPath, const std::string& resolvedDir) {
  // Its stub file, or a copy of it: programs then ask resolved, and so the
  // agent's link. Its other file lists the upstream servers themselves, and
  // programs would pass the agent by.
  char real[PATH_MAX];
  if (realpath(resolvConfPath.c_str(), real) != nullptr) {
    const std::string resolved = real;
    if (resolved == resolvedDir + "/stub-resolv.conf") return true;
    if (resolved.rfind(resolvedDir + "/", 0) == 0) return false;
  }
  auto text = core::file::ReadWhole(resolvConfPath);
  if (!text) return false;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver" && value == "127.0.0.53") return true;
  }
  return false;
}

bool ResolvedLink::InCharge(const std::string& resolvConfPath) {
  if (!PointsAtResolvedStub(resolvConfPath, "/run/systemd/resolve")) return false;
  auto bus = systemBus();
  if (!bus) return false;
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &err);
  if (reply == nullptr) {
    if (err != nullptr) g_error_free(err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

bool ResolvedLink::Saved() const {
  return folder_.Exists(kRecord).value_or(false);
}

core::Result<void> ResolvedLink::Apply(const std::string& nameserver) {
  in_addr v4{};
  if (inet_pton(AF_INET, nameserver.c_str(), &v4) != 1)
    return core::Fail(core::NewError("not an IPv4 address: " + nameserver));
  auto bus = systemBus();
  if (!bus) return core::Fail(bus.error());
  const bool make = givenLink_.empty();
  const std::string name = make ? kResolvedLinkName : givenLink_;
  if (!make && if_nametoindex(name.c_str()) == 0)
    return core::Fail(core::NewError("no network link " + name + " to give systemd-resolved"));
  // Recorded before the link is touched, so a killed agent undoes it at its next start.
  if (auto r = folder_.Replace(kRecord, name + (make ? "\nmade\n" : "\ngiven\n"), RecordOptions());
      !r)
    return r;
  auto applied = [&]() -> core::Result<void> {
    if (make) {
      if (auto r = ip({"link", "add", name, "type", "dummy"}); !r) return r;
      if (auto r = ip({"addr", "add", kLinkAddress, "dev", name, "scope", "global"}); !r) return r;
      if (auto r = ip({"link", "set", name, "up"}); !r) return r;
    }
    const int index = static_cast<int>(if_nametoindex(name.c_str()));
    if (index == 0) return core::Fail(core::NewError("the link " + name + " is gone"));

    GVariantBuilder servers;
    g_variant_builder_init(&servers, G_VARIANT_TYPE("a(iay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, &v4, sizeof v4, 1);
    g_variant_builder_add(&servers, "(i@ay)", AF_INET, bytes);
    if (auto r = call(bus->get(), kBusName, kPath, kManager, "SetLinkDNS",
                      g_variant_new("(ia(iay))", index, &servers));
        !r)
      return r;
    GVariantBuilder domains;
    g_variant_builder_init(&domains, G_VARIANT_TYPE("a(sb)"));
    g_variant_builder_add(&domains, "(sb)", ".", TRUE);  // routing only: every name
    if (auto r = call(bus->get(), kBusName, kPath, kManager, "SetLinkDomains",
                      g_variant_new("(ia(sb))", index, &domains));
        !r)
      return r;
    return call(bus->get(), kBusName, kPath, kManager, "SetLinkDefaultRoute",
                g_variant_new("(ib)", index, TRUE));
  }();
  if (!applied) {
    if (auto undone = Restore(); !undone)
      Log(Level::Error, "cannot undo a failed resolved change: {}", undone.error().Message());
  }
  return applied;
}

core::Result<void> ResolvedLink::Restore() {
  if (!Saved()) return {};
  auto text = folder_.ReadWhole(kRecord);
  if (!text) return core::Fail(text.error());
  std::istringstream lines(*text);
  std::string name, how;
  std::getline(lines, name);
  std::getline(lines, how);
  // Only the agent's own link is ever deleted.
  const bool made = name == kResolvedLinkName && how != "given";
  const int index = name.empty() ? 0 : static_cast<int>(if_nametoindex(name.c_str()));
  if (index != 0) {
    auto reverted = [&]() -> core::Result<void> {
      auto bus = systemBus();
      if (!bus) return core::Fail(bus.error());
      return call(bus->get(), kBusName, kPath, kManager, "RevertLink", g_variant_new("(i)", index));
    }();
    if (made) {
      // Deleting the link takes its settings away all the same.
      if (!reverted) Log(Level::Warning, "{}", reverted.error().Message());
      if (auto r = ip({"link", "del", name}); !r) return r;
    } else if (!reverted) {
      // Kept for the next try: the link stays, and with it the settings.
      return core::Fail(core::Wrap("cannot revert the link " + name, reverted.error()));
    }
  }
  return folder_.Remove(kRecord);
}

}  // namespace tavrin::agent
