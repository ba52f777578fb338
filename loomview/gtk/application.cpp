#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <utility>

#include "core/stacktrace.h"
#include "loomview/gtk/backend.h"
#include "loomview_runtime_files.h"

namespace loomview {

namespace gtk {

namespace {

// GLib callbacks reach the core weakly: a heap weak_ptr freed by GLib.
gpointer weakCore(const std::shared_ptr<Core>& core) {
  return new std::weak_ptr<Core>(core);
}
void freeWeakCore(gpointer data) {
  delete static_cast<std::weak_ptr<Core>*>(data);
}
std::shared_ptr<Core> lockCore(gpointer data) {
  return static_cast<std::weak_ptr<Core>*>(data)->lock();
}

void serveAsset(WebKitURISchemeRequest* request, gpointer data) {
  std::shared_ptr<Core> core = lockCore(data);
  auto started = std::chrono::steady_clock::now();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string methodText = method ? method : "GET";
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::span<const AssetFile> files =
      core ? core->options.Assets.Files : std::span<const AssetFile>{};
  // Another host of the scheme is another origin: nothing is served there.
  g_autoptr(GUri) uri =
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  bool ownHost = uri && g_uri_get_host(uri) && g_uri_get_host(uri) == internal::kHost &&
                 g_uri_get_port(uri) == -1;
  internal::AssetResponse answer = ownHost ? internal::ServeAsset(files, methodText, path)
                                           : internal::ServeAsset({}, methodText, path);

  // The bytes are embedded and outlive the stream.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      answer.Body.data(), static_cast<gssize>(answer.Body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.Body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.Status), nullptr);
  // WebKit wants the bare MIME type; the charset rides in the header.
  std::string contentType(answer.ContentType);
  std::string mimeOnly = contentType.substr(0, contentType.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mimeOnly.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", contentType.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(internal::kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (answer.Status == 405) soup_message_headers_append(headers, "Allow", "GET");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);

  if (core && !core->options.Assets.DisableLogging) {
    core->assetLogger.Debug("asset request",
                            {{"method", methodText},
                             {"path", path},
                             {"status", std::int64_t{answer.Status}},
                             {"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now() - started)}});
  }
}

void onPortalSetting(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
  std::shared_ptr<Core> core = lockCore(data);
  if (!core) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0 ||
      !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    return;
  }
  core->portalScheme = static_cast<int>(g_variant_get_uint32(value));
  core->UpdateColourScheme();
}

void onPortalRead(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<Core>> owner(static_cast<std::weak_ptr<Core>*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  std::shared_ptr<Core> core = owner->lock();
  if (!core || !reply) return;  // no portal: GTK's own setting decides
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The older Read() wraps the value in one more variant.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && !core->portalScheme) {
    core->portalScheme = static_cast<int>(g_variant_get_uint32(value));
    core->UpdateColourScheme();
  }
}

void onBus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<Core>> owner(static_cast<std::weak_ptr<Core>*>(data));
  g_autoptr(GError) error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  std::shared_ptr<Core> core = owner->lock();
  if (!bus) return;
  if (!core || !core->busCancel) {
    g_object_unref(bus);
    return;
  }
  core->bus = bus;
  core->portalSubscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
      onPortalSetting, weakCore(core), freeWeakCore);
  // Read() serves both old and new portals.
  g_dbus_connection_call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", "Read",
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
                         core->busCancel, onPortalRead, weakCore(core));
}

void onGtkDarkSetting(GObject*, GParamSpec*, gpointer data) {
  if (std::shared_ptr<Core> core = lockCore(data)) core->UpdateColourScheme();
}

}  // namespace

Core::Core(ApplicationOptions opts)
    : options(std::move(opts)), logger(options.LogHandler), assetLogger(logger.WithGroup("asset")) {
  std::tie(ctx, cancel) = core::WithCancel(core::Context::Background());
  for (const BoundService& service : options.Services) {
    for (const auto& [name, op] : service.Operations) {
      operations.emplace(service.Name + "." + name, &op);
    }
  }
}

bool Core::OnUiThread() const {
  std::lock_guard lock(mu);
  return phase == Phase::Running && std::this_thread::get_id() == uiThread;
}

void Core::Post(std::function<void()> fn) {
  std::lock_guard lock(mu);
  if (phase == Phase::Ended) return;
  queue.push_back(std::move(fn));
  if (drainSource == 0) {
    drainSource = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (std::shared_ptr<Core> core = lockCore(data)) core->drain();
          return G_SOURCE_REMOVE;
        },
        weakCore(shared_from_this()), freeWeakCore);
  }
}

void Core::drain() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(mu);
    drainSource = 0;
    work.swap(queue);
  }
  for (auto& fn : work) fn();
}

bool Core::RunSync(const std::function<void()>& fn) {
  if (OnUiThread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<bool>(false);
  Post([this, &fn, done] {
    fn();
    std::lock_guard lock(mu);
    *done = true;
    changed.notify_all();
  });
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return *done || phase == Phase::Ended; });
  return *done;
}

bool Core::IfRunning(const std::function<void()>& fn) {
  {
    std::lock_guard lock(mu);
    if (phase != Phase::Running) return false;
  }
  return RunSync(fn);
}

void Core::Go(std::string name, std::function<void()> fn) {
  std::thread([self = shared_from_this(), name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      std::string trace = core::CaughtStackTrace();
      self->logger.Error(
          "panic in " + name,
          {{"panic", core::DescribeFailure(std::current_exception())}, {"stacktrace", trace}});
    }
  }).detach();
}

void Core::Dispatch(const CustomEvent& event) {
  std::vector<std::shared_ptr<std::function<void(const CustomEvent&)>>> targets;
  {
    std::lock_guard lock(mu);
    auto it = listeners.find(event.Name);
    if (it == listeners.end()) return;
    for (const Listener& l : it->second) targets.push_back(l.fn);
  }
  for (auto& target : targets) {
    Go("event " + event.Name, [target, event] { (*target)(event); });
  }
}

void Core::SendToPages(const nlohmann::json& message) {
  std::vector<std::shared_ptr<WindowImpl>> all;
  {
    std::lock_guard lock(mu);
    all = windows;
  }
  for (auto& window : all) {
    if (window->HasNative()) window->Send(window->Generation(), message);
  }
}

core::Result<void> Core::OpenUrlOnUi(const std::string& url) {
  g_autofree char* scheme = g_uri_parse_scheme(url.c_str());
  g_autofree char* lowered = scheme ? g_ascii_strdown(scheme, -1) : nullptr;
  std::string lower = lowered ? lowered : "";
  if (lower != "http" && lower != "https" && lower != "mailto") {
    logger.Warn("URL not opened: only http, https and mailto go to the desktop", {{"url", url}});
    return core::Fail("URL not opened: scheme not allowed: " + url);
  }
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    logger.Error("error opening URL", {{"url", url}, {"error", text}});
    return core::Fail("error opening URL " + url + ": " + text);
  }
  logger.Info("URL opened in the browser", {{"url", url}});
  return {};
}

void Core::Start() {
  webContext = webkit_web_context_get_default();
  webkit_web_context_set_cache_model(webContext, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(internal::kScheme);
  webkit_web_context_register_uri_scheme(webContext, scheme.c_str(), serveAsset,
                                         weakCore(shared_from_this()), freeWeakCore);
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

  WatchColourScheme();

  std::vector<std::shared_ptr<WindowImpl>> declaredWindows;
  std::vector<std::shared_ptr<TrayImpl>> declaredTrays;
  {
    std::lock_guard lock(mu);
    declaredWindows = windows;
    declaredTrays = trays;
  }
  for (auto& window : declaredWindows) window->Create();
  for (auto& tray : declaredTrays) tray->Create();
  logger.Info("application started", {{"name", options.Name}});
}

void Core::WatchColourScheme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) {
    gtkSettingsHandler = g_signal_connect_data(
        settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(onGtkDarkSetting),
        weakCore(shared_from_this()), [](gpointer data, GClosure*) { freeWeakCore(data); },
        GConnectFlags{});
  }
  UpdateColourScheme();
  busCancel = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, busCancel, onBus, weakCore(shared_from_this()));
}

void Core::UpdateColourScheme() {
  bool nowDark = false;
  if (portalScheme && *portalScheme != 0) {
    nowDark = *portalScheme == 1;
  } else if (GtkSettings* settings = gtk_settings_get_default()) {
    gboolean prefer = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, nullptr);
    nowDark = prefer;
  }
  dark = nowDark;
  std::vector<std::shared_ptr<TrayImpl>> all;
  {
    std::lock_guard lock(mu);
    all = trays;
  }
  for (auto& tray : all) tray->ApplyIcon();
}

void Core::QuitOnUi() {
  cancel();
  std::vector<std::function<void()>> tasks;
  std::vector<std::shared_ptr<WindowImpl>> allWindows;
  std::vector<std::shared_ptr<TrayImpl>> allTrays;
  {
    std::lock_guard lock(mu);
    tasks = shutdownTasks;
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      std::string trace = core::CaughtStackTrace();
      logger.Error(
          "panic in shutdown task",
          {{"panic", core::DescribeFailure(std::current_exception())}, {"stacktrace", trace}});
    }
  }
  {
    std::lock_guard lock(mu);
    allWindows = windows;
    allTrays = trays;
  }
  for (auto& window : allWindows) window->Destroy();
  for (auto& tray : allTrays) tray->Remove();
  if (busCancel) {
    g_cancellable_cancel(busCancel);
    g_clear_object(&busCancel);
  }
  if (bus) {
    if (portalSubscription) g_dbus_connection_signal_unsubscribe(bus, portalSubscription);
    portalSubscription = 0;
    g_clear_object(&bus);
  }
  if (gtkSettingsHandler) {
    g_signal_handler_disconnect(gtk_settings_get_default(), gtkSettingsHandler);
    gtkSettingsHandler = 0;
  }
  logger.Info("application stopped", {{"name", options.Name}});
  if (loop) g_main_loop_quit(loop);
}

void Core::WindowClosed() {
  if (!options.QuitOnLastWindowClosed) return;
  {
    std::lock_guard lock(mu);
    for (auto& window : windows) {
      if (window->HasNative()) return;
    }
    if (quitStarted) return;
    quitStarted = true;
  }
  // Not inside the closing window's own signal handler.
  Post([this] { QuitOnUi(); });
}

}  // namespace gtk

struct Application::Impl {
  std::shared_ptr<gtk::Core> core;
};

Application::Application(ApplicationOptions options)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<gtk::Core>(std::move(options))})) {}

Application::~Application() {
  Quit();
}

core::Result<void> Application::Run() {
  gtk::Core& core = *impl_->core;
  {
    std::lock_guard lock(core.mu);
    if (core.phase != gtk::Core::Phase::Before) return core::Fail("application ran already");
    if (core.quitStarted) {
      core.phase = gtk::Core::Phase::Ended;
      return {};
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    core.logger.Error("cannot open the display");
    return core::Fail("cannot open the display");
  }
  core.loop = g_main_loop_new(nullptr, FALSE);
  {
    std::lock_guard lock(core.mu);
    core.phase = gtk::Core::Phase::Running;
    core.uiThread = std::this_thread::get_id();
  }
  core.Start();
  g_main_loop_run(core.loop);
  {
    std::lock_guard lock(core.mu);
    core.phase = gtk::Core::Phase::Ended;
    core.queue.clear();
    if (core.drainSource) g_source_remove(core.drainSource);
    core.drainSource = 0;
    core.changed.notify_all();
  }
  g_main_loop_unref(core.loop);
  core.loop = nullptr;
  return {};
}

void Application::Quit() {
  gtk::Core& core = *impl_->core;
  bool before = false;
  {
    std::lock_guard lock(core.mu);
    if (core.quitStarted) return;
    core.quitStarted = true;
    before = core.phase == gtk::Core::Phase::Before;
  }
  if (before) {
    // No loop, so no windows: the sequence runs here, and Run returns at once.
    core.cancel();
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(core.mu);
      tasks = core.shutdownTasks;
    }
    for (auto& task : tasks) task();
    return;
  }
  core.RunSync([&core] { core.QuitOnUi(); });
}

void Application::OnShutdown(std::function<void()> task) {
  std::lock_guard lock(impl_->core->mu);
  impl_->core->shutdownTasks.push_back(std::move(task));
}

core::Context Application::Context() const {
  return impl_->core->ctx;
}

void Application::EmitEvent(const std::string& name, nlohmann::json data) {
  std::shared_ptr<gtk::Core> core = impl_->core;
  nlohmann::json message{{"kind", "event"}, {"name", name}, {"data", data}};
  core->IfRunning([&] { core->SendToPages(message); });
  core->Dispatch(CustomEvent{.Name = name, .Data = std::move(data), .Sender = ""});
}

std::function<void()> Application::OnEvent(const std::string& name,
                                           std::function<void(const CustomEvent&)> listener) {
  std::shared_ptr<gtk::Core> core = impl_->core;
  std::uint64_t id;
  {
    std::lock_guard lock(core->mu);
    id = core->nextListenerId++;
    core->listeners[name].push_back(
        {id, std::make_shared<std::function<void(const CustomEvent&)>>(std::move(listener))});
  }
  return [weak = std::weak_ptr<gtk::Core>(core), name, id] {
    std::shared_ptr<gtk::Core> core = weak.lock();
    if (!core) return;
    std::lock_guard lock(core->mu);
    auto it = core->listeners.find(name);
    if (it == core->listeners.end()) return;
    std::erase_if(it->second, [id](const gtk::Core::Listener& l) { return l.id == id; });
    if (it->second.empty()) core->listeners.erase(it);
  };
}

std::shared_ptr<WebviewWindow> Application::NewWebviewWindow(WebviewWindowOptions options) {
  std::shared_ptr<gtk::Core> core = impl_->core;
  if (options.Name.empty()) options.Name = "main";
  auto window = std::make_shared<gtk::WindowImpl>(core, std::move(options));
  bool running = false;
  {
    std::lock_guard lock(core->mu);
    core->windows.push_back(window);
    running = core->phase == gtk::Core::Phase::Running && !core->quitStarted;
  }
  if (running) core->RunSync([&] { window->Create(); });
  return window;
}

std::shared_ptr<SystemTray> Application::NewSystemTray() {
  std::shared_ptr<gtk::Core> core = impl_->core;
  auto tray = std::make_shared<gtk::TrayImpl>(core);
  bool running = false;
  {
    std::lock_guard lock(core->mu);
    core->trays.push_back(tray);
    running = core->phase == gtk::Core::Phase::Running && !core->quitStarted;
  }
  if (running) core->RunSync([&] { tray->Create(); });
  return tray;
}

std::shared_ptr<Menu> Application::NewMenu() {
  return std::make_shared<gtk::MenuImpl>(impl_->core);
}

core::Result<void> Application::OpenURL(const std::string& url) {
  std::shared_ptr<gtk::Core> core = impl_->core;
  // While the loop runs, launching happens on it: GLib reaps the browser there.
  std::optional<core::Result<void>> result;
  core->IfRunning([&] { result = core->OpenUrlOnUi(url); });
  if (!result) result = core->OpenUrlOnUi(url);
  return *result;
}

void Application::InvokeSync(std::function<void()> fn) {
  impl_->core->RunSync(fn);
}

const Logger& Application::GetLogger() const {
  return impl_->core->logger;
}

}  // namespace loomview
