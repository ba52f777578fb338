// A stand-in for the desktop's notification service: owns
// org.freedesktop.Notifications on the session bus that
// DBUS_SESSION_BUS_ADDRESS names and prints each notification it is given,
// one a line, answering with a new id each time:
//
//   ready
//   notify id=1 app=<app name> icon=<icon> summary=<summary> body=<body>
//
// Line breaks in the texts are printed as "\n". It ends on SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

guint32 lastId = 0;

std::string oneLine(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n')
      out += "\\n";
    else
      out += *p;
  }
  return out;
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    g_autoptr(GVariantIter) actions = nullptr;
    g_autoptr(GVariantIter) hints = nullptr;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    guint32 id = ++lastId;
    std::printf("notify id=%u app=%s icon=%s summary=%s body=%s\n", id, oneLine(app).c_str(),
                oneLine(icon).c_str(), oneLine(summary).c_str(), oneLine(body).c_str());
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "stand-in", "tavrin tests", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

struct Service {
  GMainLoop* loop;
  GDBusNodeInfo* info;
};

void onBus(GDBusConnection* bus, const gchar*, gpointer data) {
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  auto* service = static_cast<Service*>(data);
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                    service->info->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
}

void onName(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void onLost(GDBusConnection*, const gchar* name, gpointer data) {
  std::printf("name lost %s\n", name);
  std::fflush(stdout);
  g_main_loop_quit(static_cast<Service*>(data)->loop);
}

gboolean onSignal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  Service service{g_main_loop_new(nullptr, FALSE),
                  g_dbus_node_info_new_for_xml(kIntrospection, nullptr)};
  guint owner =
      g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                     G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onBus, onName, onLost, &service, nullptr);
  g_unix_signal_add(SIGTERM, onSignal, service.loop);
  g_unix_signal_add(SIGINT, onSignal, service.loop);
  g_main_loop_run(service.loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(service.info);
  g_main_loop_unref(service.loop);
  return 0;
}
