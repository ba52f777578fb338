#include <utility>

#include "loomview/gtk/gtk_backend.h"
#include "loomview/internal.h"

namespace loomview {

namespace gtk {

namespace {

gpointer hold(const Life& life) {
  return new Life(life);
}
void release(gpointer data) {
  delete static_cast<Life*>(data);
}
GtkBackend* reach(gpointer data) {
  return *static_cast<Life*>(data)->get();
}

void serveAsset(WebKitURISchemeRequest* request, gpointer data) {
  GtkBackend* backend = reach(data);
  if (!backend) return;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  detail::AssetReply answer = backend->host.Asset(method ? method : "GET", uri ? uri : "");

  // The bytes are embedded and outlive the stream.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      answer.Body.data(), static_cast<gssize>(answer.Body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.Body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.Status), nullptr);
  // WebKit wants the bare MIME type; the charset rides in the header.
  std::string mime(answer.MimeType);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.Headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void onPortalSetting(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
  GtkBackend* backend = reach(data);
  if (!backend) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0 ||
      !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    return;
  }
  backend->portalScheme(static_cast<int>(g_variant_get_uint32(value)), false);
}

void onPortalRead(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Life> owner(static_cast<Life*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  GtkBackend* backend = **owner;
  if (!backend || !reply) return;  // no portal: GTK's own setting decides
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The older Read() wraps the value in one more variant.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    backend->portalScheme(static_cast<int>(g_variant_get_uint32(value)), true);
  }
}

void onBus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Life> owner(static_cast<Life*>(data));
  g_autoptr(GError) error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) return;
  if (GtkBackend* backend = **owner) {
    backend->portalBus(bus);
  } else {
    g_object_unref(bus);
  }
}

void onGtkDarkSetting(GObject*, GParamSpec*, gpointer data) {
  if (GtkBackend* backend = reach(data)) backend->updateColourScheme();
}

}  // namespace

GtkBackend::GtkBackend(detail::BackendHost& h)
    : host(h), life_(std::make_shared<GtkBackend*>(this)) {}

GtkBackend::~GtkBackend() {
  *life_ = nullptr;
  std::lock_guard lock(wakeMu_);
  if (wakeSource_) g_source_remove(wakeSource_);
  wakeSource_ = 0;
}

std::string_view GtkBackend::origin_impl() const {
  return internal::kOrigin;
}

core::Result<void> GtkBackend::open_impl() {
  if (!gtk_init_check(nullptr, nullptr)) return core::Fail("cannot open the display");
  loop_ = g_main_loop_new(nullptr, FALSE);
  return {};
}

void GtkBackend::start_impl() {
  const ApplicationOptions& options = host.Options();
  const Logger& logger = host.Log();
  webContext = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(webContext, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(internal::kScheme);
  webkit_web_context_register_uri_scheme(webContext, scheme.c_str(), serveAsset, hold(life_),
                                         release);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  for (const CertificateException& exception : options.CertificateExceptions) {
    GError* error = nullptr;
    GTlsCertificate* certificate =
        g_tls_certificate_new_from_file(exception.CertificateFile.c_str(), &error);
    if (certificate == nullptr) {
      logger.Error("certificate exception not loaded",
                   {{"file", exception.CertificateFile}, {"error", error->message}});
      g_error_free(error);
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(webContext, certificate,
                                                      exception.Host.c_str());
    g_object_unref(certificate);
    logger.Debug("certificate exception", {{"host", exception.Host}});
  }

  // The colour scheme: the portal's setting when it has one, GTK's otherwise.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gtkSettingsHandler_ = g_signal_connect_data(
        settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(onGtkDarkSetting),
        hold(life_), [](gpointer data, GClosure*) { release(data); }, GConnectFlags{});
  }
  dark = false;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    gboolean prefer = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, nullptr);
    dark = prefer;
  }
  busCancel_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, busCancel_, onBus, hold(life_));
}

void GtkBackend::portalBus(GDBusConnection* bus) {
  if (!busCancel_) {
    g_object_unref(bus);
    return;
  }
  bus_ = bus;
  portalSubscription_ = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
      onPortalSetting, hold(life_), release);
  // Read() serves both old and new portals.
  g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", "Read",
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, busCancel_,
                         onPortalRead, hold(life_));
}

void GtkBackend::portalScheme(int scheme, bool read) {
  // A change signalled before the first read's answer is newer than it.
  if (read && portalScheme_) return;
  portalScheme_ = scheme;
  updateColourScheme();
}

void GtkBackend::updateColourScheme() {
  bool nowDark = false;
  if (portalScheme_ && *portalScheme_ != 0) {
    nowDark = *portalScheme_ == 1;
  } else if (GtkSettings* settings = gtk_settings_get_default()) {
    gboolean prefer = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, nullptr);
    nowDark = prefer;
  }
  dark = nowDark;
  host.ColourSchemeChanged();
}

bool GtkBackend::prefers_dark_impl() {
  return dark;
}

void GtkBackend::wake_impl() {
  std::lock_guard lock(wakeMu_);
  if (loopEnded_ || wakeSource_) return;
  wakeSource_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (GtkBackend* backend = reach(data)) backend->drainNow();
        return G_SOURCE_REMOVE;
      },
      hold(life_), release);
}

void GtkBackend::drainNow() {
  {
    std::lock_guard lock(wakeMu_);
    wakeSource_ = 0;
  }
  host.Drain();
}

void GtkBackend::run_impl() {
  g_main_loop_run(loop_);
  {
    std::lock_guard lock(wakeMu_);
    loopEnded_ = true;
    if (wakeSource_) g_source_remove(wakeSource_);
    wakeSource_ = 0;
  }
  g_main_loop_unref(loop_);
  loop_ = nullptr;
}

void GtkBackend::unwatch() {
  if (busCancel_) {
    g_cancellable_cancel(busCancel_);
    g_clear_object(&busCancel_);
  }
  if (bus_) {
    if (portalSubscription_) g_dbus_connection_signal_unsubscribe(bus_, portalSubscription_);
    portalSubscription_ = 0;
    g_clear_object(&bus_);
  }
  if (gtkSettingsHandler_) {
    g_signal_handler_disconnect(gtk_settings_get_default(), gtkSettingsHandler_);
    gtkSettingsHandler_ = 0;
  }
}

void GtkBackend::quit_impl() {
  unwatch();
  if (loop_) g_main_loop_quit(loop_);
}

std::unique_ptr<detail::NativeWindow> GtkBackend::new_window_impl(
    const WebviewWindowOptions& options, const std::string& url, detail::WindowEvents& events) {
  return NewGtkWindow(*this, options, url, events);
}

std::unique_ptr<detail::NativeTray> GtkBackend::new_tray_impl() {
  return NewGtkTray(*this);
}

core::Result<void> GtkBackend::open_url_impl(const std::string& url) {
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    return core::Fail(error ? error->message : "unknown error");
  }
  return {};
}

}  // namespace gtk

std::unique_ptr<detail::Backend> detail::NewBackend(BackendHost& host) {
  return std::make_unique<gtk::GtkBackend>(host);
}

}  // namespace loomview
