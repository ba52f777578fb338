// A stand-in of systemd-resolved on a test's own bus: it owns resolved's bus
// name and serves the Manager methods the agent calls, each printed as one
// line with its arguments ("SetLinkDNS 7 2:127.0.0.153") and then answered.
// A call whose arguments do not have resolved's types is refused by GDBus
// before it gets here, as resolved would refuse it. With --fail METHOD that
// method answers with an error instead (after its line). Prints "ready" once
// it owns the name.
//
//   agent_resolved_standin BUS-ADDRESS [--fail METHOD]
#include <arpa/inet.h>
#include <gio/gio.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The part of resolved's Manager interface the agent uses, with its types.
constexpr const char* kInterface = R"xml(
<node>
  <interface name="org.freedesktop.resolve1.Manager">
    <method name="SetLinkDNS">
      <arg direction="in" type="i" name="index"/>
      <arg direction="in" type="a(iay)" name="servers"/>
    </method>
    <method name="SetLinkDomains">
      <arg direction="in" type="i" name="index"/>
      <arg direction="in" type="a(sb)" name="domains"/>
    </method>
    <method name="SetLinkDefaultRoute">
      <arg direction="in" type="i" name="index"/>
      <arg direction="in" type="b" name="on"/>
    </method>
    <method name="RevertLink">
      <arg direction="in" type="i" name="index"/>
    </method>
  </interface>
</node>
)xml";

std::string failing;

// "FAMILY:ADDRESS" for each server.
std::string servers(GVariant* list) {
  std::string out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  gint32 family = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&it, "(i@ay)", &family, &bytes)) {
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(bytes, &size, 1);
    char text[INET6_ADDRSTRLEN] = "?";
    const bool fits = (family == AF_INET && size == 4) || (family == AF_INET6 && size == 16);
    if (!fits || inet_ntop(family, data, text, sizeof text) == nullptr)
      std::snprintf(text, sizeof text, "bad(%zu bytes)", static_cast<std::size_t>(size));
    out += " " + std::to_string(family) + ":" + text;
    g_variant_unref(bytes);
  }
  return out;
}

// "NAME:routing" or "NAME:search" for each domain.
std::string domains(GVariant* list) {
  std::string out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* name = nullptr;
  gboolean routing = FALSE;
  while (g_variant_iter_next(&it, "(&sb)", &name, &routing))
    out += std::string(" ") + name + (routing ? ":routing" : ":search");
  return out;
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* args, GDBusMethodInvocation* invocation, gpointer) {
  gint32 index = 0;
  GVariant* second = nullptr;
  std::string line = method;
  if (std::strcmp(method, "RevertLink") == 0) {
    g_variant_get(args, "(i)", &index);
    line += " " + std::to_string(index);
  } else {
    g_variant_get_child(args, 0, "i", &index);
    second = g_variant_get_child_value(args, 1);
    line += " " + std::to_string(index);
    if (std::strcmp(method, "SetLinkDNS") == 0) {
      line += servers(second);
    } else if (std::strcmp(method, "SetLinkDomains") == 0) {
      line += domains(second);
    } else {
      line += g_variant_get_boolean(second) ? " true" : " false";
    }
    g_variant_unref(second);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (failing == method) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.AccessDenied", "refused by the test");
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void onAcquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void onLost(GDBusConnection*, const gchar* name, gpointer loop) {
  std::printf("lost the name %s\n", name);
  std::fflush(stdout);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--fail") == 0)) {
    std::fprintf(stderr, "usage: %s BUS-ADDRESS [--fail METHOD]\n", argv[0]);
    return 2;
  }
  if (argc == 4) failing = argv[3];
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (bus == nullptr) {
    std::fprintf(stderr, "bus %s: %s\n", argv[1], err->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &err);
  if (node == nullptr) {
    std::fprintf(stderr, "interface: %s\n", err->message);
    return 1;
  }
  const GDBusInterfaceVTable vtable{onCall, nullptr, nullptr, {}};
  if (g_dbus_connection_register_object(bus, "/org/freedesktop/resolve1", node->interfaces[0],
                                        &vtable, nullptr, nullptr, &err) == 0) {
    std::fprintf(stderr, "register: %s\n", err->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(bus, "org.freedesktop.resolve1", G_BUS_NAME_OWNER_FLAGS_NONE,
                               onAcquired, onLost, loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
