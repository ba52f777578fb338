#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "core/stacktrace.h"
#include "loomview/gtk/backend.h"
#include "loomview_runtime_files.h"

namespace loomview::gtk {

namespace {

// The frameless window's resize band, in device-independent pixels.
constexpr double kResizeBorder = 6;

std::string runtimeScript(std::string_view name) {
  core::Result<std::string_view> script = ReadAsset(loomview_runtime_files, name);
  return script ? std::string(*script) : std::string();
}

GdkRGBA toGdk(const RGBA& c) {
  return GdkRGBA{c.Red / 255.0, c.Green / 255.0, c.Blue / 255.0, c.Alpha / 255.0};
}

}  // namespace

WindowImpl::WindowImpl(std::weak_ptr<Core> core, WebviewWindowOptions options)
    : core_(std::move(core)), options_(std::move(options)), startHidden_(options_.Hidden) {}

WindowImpl::~WindowImpl() = default;

void WindowImpl::Show() {
  std::shared_ptr<Core> core = core_.lock();
  if (!core) return;
  bool ran = core->IfRunning([this] {
    if (!window_) {
      startHidden_ = false;
      Create();
      return;
    }
    if (loaded_) gtk_window_present(GTK_WINDOW(window_));
    startHidden_ = false;
  });
  if (!ran) {
    std::lock_guard lock(core->mu);
    if (core->phase == Core::Phase::Before) startHidden_ = false;
  }
}

void WindowImpl::Hide() {
  std::shared_ptr<Core> core = core_.lock();
  if (!core) return;
  bool ran = core->IfRunning([this] {
    startHidden_ = true;
    if (window_) gtk_widget_hide(window_);
  });
  if (!ran) {
    std::lock_guard lock(core->mu);
    if (core->phase == Core::Phase::Before) startHidden_ = true;
  }
}

void WindowImpl::Close() {
  std::shared_ptr<Core> core = core_.lock();
  if (!core) return;
  core->IfRunning([this, &core] {
    if (!window_) return;
    Destroy();
    core->WindowClosed();
  });
}

void WindowImpl::Create() {
  std::shared_ptr<Core> core = core_.lock();
  if (!core || window_) return;
  ++generation_;
  loaded_ = false;
  pressed_ = dragArmed_ = false;

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, options_.Title.c_str());
  gtk_window_set_default_size(window, options_.Width, options_.Height);
  gtk_window_set_decorated(window, !options_.Frameless);
  gtk_window_set_resizable(window, !options_.DisableResize);
  GdkGeometry hints{};
  int mask = 0;
  if (options_.MinWidth > 0 || options_.MinHeight > 0) {
    hints.min_width = options_.MinWidth;
    hints.min_height = options_.MinHeight;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (options_.MaxWidth > 0 || options_.MaxHeight > 0) {
    hints.max_width = options_.MaxWidth > 0 ? options_.MaxWidth : G_MAXSHORT;
    hints.max_height = options_.MaxHeight > 0 ? options_.MaxHeight : G_MAXSHORT;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(mask));
  if (options_.Centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  const RGBA& bg = options_.BackgroundColour;
  if (bg.Alpha < 255) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
  }
  // The window shows the colour until the web view paints, and wherever it
  // paints nothing.
  g_autofree char* css = g_strdup_printf("window { background-color: rgba(%d,%d,%d,%f); }", bg.Red,
                                         bg.Green, bg.Blue, bg.Alpha / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  content_ = webkit_user_content_manager_new();
  std::string originPattern = std::string(internal::kOrigin) + "/*";
  const char* allow[] = {originPattern.c_str(), nullptr};
  std::string bridge = runtimeScript("bridge.js");
  std::string page = runtimeScript("page.js");
  WebKitUserScript* bridgeScript = webkit_user_script_new_for_world(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "loomview", allow, nullptr);
  WebKitUserScript* pageScript =
      webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, bridgeScript);
  webkit_user_content_manager_add_script(content_, pageScript);
  webkit_user_script_unref(bridgeScript);
  webkit_user_script_unref(pageScript);
  g_signal_connect(content_, "script-message-received::loomview", G_CALLBACK(onMessage), this);
  // Only loomview's own world sees the handler: a frame of another origin
  // inside the page can neither reach it nor dispatch on the top window.
  webkit_user_content_manager_register_script_message_handler_in_world(content_, "loomview",
                                                                       "loomview");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options_.DevToolsEnabled);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->webContext,
                                       "user-content-manager", content_, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  GdkRGBA viewBackground = toGdk(bg);
  webkit_web_view_set_background_color(view_, &viewBackground);
  GtkWidget* viewWidget = GTK_WIDGET(view_);
  gtk_widget_add_events(viewWidget, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                        GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "map", G_CALLBACK(onVisibility), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(onVisibility), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(onKeyPress), this);
  g_signal_connect(view_, "scroll-event", G_CALLBACK(onScroll), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onButtonPress), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(onButtonRelease), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(onMotion), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
  gtk_container_add(GTK_CONTAINER(window_), viewWidget);
  gtk_widget_show(viewWidget);

  std::string url = internal::StartUrl(options_.URL);
  webkit_web_view_load_uri(view_, url.c_str());
  core->logger.Debug("window created", {{"window", options_.Name}, {"url", url}});
}

void WindowImpl::Destroy() {
  if (!window_) return;
  GtkWidget* window = window_;
  window_ = nullptr;
  view_ = nullptr;
  g_signal_handlers_disconnect_by_data(window, this);
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_clear_object(&content_);
  }
  // The view goes with its window; disconnect it first so that nothing it
  // emits on the way reaches this object.
  if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window))) {
    g_signal_handlers_disconnect_by_data(child, this);
  }
  gtk_widget_destroy(window);
  visible_ = false;
  loaded_ = false;
  dragArmed_ = pressed_ = false;
  if (std::shared_ptr<Core> core = core_.lock()) {
    core->logger.Debug("window destroyed", {{"window", options_.Name}});
  }
}

void WindowImpl::Send(std::uint64_t generation, const nlohmann::json& message) {
  if (!view_ || generation != generation_) return;
  // U+2028/9 are fine in JSON but ended string literals in older engines; the
  // dump escapes everything non-ASCII, which also keeps the script plain.
  std::string script = "window.__loomview_receive&&window.__loomview_receive(" +
                       message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean WindowImpl::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  std::shared_ptr<Core> core = self->core_.lock();
  self->Destroy();
  if (core) core->WindowClosed();
  return TRUE;
}

void WindowImpl::onVisibility(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  self->visible_ = gtk_widget_get_mapped(widget);
}

void WindowImpl::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !self->window_) return;
  if (std::shared_ptr<Core> core = self->core_.lock()) {
    const char* uri = webkit_web_view_get_uri(view);
    core->logger.Debug("page loaded", {{"window", self->options_.Name}, {"url", uri ? uri : ""}});
  }
  if (self->loaded_) return;
  self->loaded_ = true;
  if (!self->startHidden_) gtk_widget_show(self->window_);
}

gboolean WindowImpl::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = target ? target : "";
  bool inside = internal::IsAppOrigin(uri) || uri == "about:blank" || uri == "about:srcdoc";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && inside) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  std::shared_ptr<Core> core = self->core_.lock();
  if (!core) return TRUE;
  core->logger.Info("navigation refused",
                    {{"window", self->options_.Name},
                     {"url", uri},
                     {"new_window", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION}});
  // A link of the app's own origin that asks for a new window stays refused;
  // anything else goes to the desktop, which takes only http, https and mailto.
  if (!inside) (void)core->OpenUrlOnUi(uri);
  return TRUE;
}

gboolean WindowImpl::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                   WebKitHitTestResult* hit, gpointer) {
  bool useful = webkit_hit_test_result_context_is_editable(hit) ||
                webkit_hit_test_result_context_is_selection(hit);
  return useful ? FALSE : TRUE;
}

gboolean WindowImpl::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  double step = 0;
  bool reset = false;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      step = 0.1;
      break;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      step = -0.1;
      break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      reset = true;
      break;
    default:
      return FALSE;
  }
  if (!self->options_.ZoomControlEnabled || !self->view_) return FALSE;
  double level = reset ? 1.0 : webkit_web_view_get_zoom_level(self->view_) + step;
  webkit_web_view_set_zoom_level(self->view_, std::clamp(level, 0.3, 3.0));
  return TRUE;
}

gboolean WindowImpl::onScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  // Without zoom control a ctrl+wheel is swallowed, so the page never zooms.
  if (!self->options_.ZoomControlEnabled) return TRUE;
  if (!self->view_) return FALSE;
  double step = 0;
  if (event->direction == GDK_SCROLL_UP) step = 0.1;
  if (event->direction == GDK_SCROLL_DOWN) step = -0.1;
  if (event->direction == GDK_SCROLL_SMOOTH) step = -event->delta_y * 0.1;
  double level = webkit_web_view_get_zoom_level(self->view_) + step;
  webkit_web_view_set_zoom_level(self->view_, std::clamp(level, 0.3, 3.0));
  return TRUE;
}

std::optional<GdkWindowEdge> WindowImpl::edgeAt(double x, double y) const {
  if (!options_.Frameless || options_.DisableResize || !window_) return std::nullopt;
  GtkAllocation size;
  gtk_widget_get_allocation(GTK_WIDGET(view_), &size);
  bool west = x < kResizeBorder, east = x >= size.width - kResizeBorder;
  bool north = y < kResizeBorder, south = y >= size.height - kResizeBorder;
  if (north && west) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (north && east) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (south && west) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (south && east) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (north) return GDK_WINDOW_EDGE_NORTH;
  if (south) return GDK_WINDOW_EDGE_SOUTH;
  if (west) return GDK_WINDOW_EDGE_WEST;
  if (east) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

gboolean WindowImpl::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (std::optional<GdkWindowEdge> edge = self->edgeAt(event->x, event->y)) {
    gtk_window_begin_resize_drag(GTK_WINDOW(self->window_), *edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time);
    return TRUE;
  }
  self->pressed_ = true;
  self->dragArmed_ = false;
  self->pressX_ = event->x;
  self->pressY_ = event->y;
  self->pressRootX_ = event->x_root;
  self->pressRootY_ = event->y_root;
  return FALSE;
}

gboolean WindowImpl::onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (event->button == GDK_BUTTON_PRIMARY) self->pressed_ = self->dragArmed_ = false;
  return FALSE;
}

gboolean WindowImpl::onMotion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (!self->dragArmed_ || !self->window_) return FALSE;
  if (!(event->state & GDK_BUTTON1_MASK)) {
    self->dragArmed_ = self->pressed_ = false;
    return FALSE;
  }
  if (!gtk_drag_check_threshold(widget, static_cast<gint>(self->pressX_),
                                static_cast<gint>(self->pressY_), static_cast<gint>(event->x),
                                static_cast<gint>(event->y))) {
    return FALSE;
  }
  self->dragArmed_ = self->pressed_ = false;
  gtk_window_begin_move_drag(GTK_WINDOW(self->window_), GDK_BUTTON_PRIMARY,
                             static_cast<gint>(self->pressRootX_),
                             static_cast<gint>(self->pressRootY_), event->time);
  return TRUE;
}

void WindowImpl::onWebProcessTerminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  if (std::shared_ptr<Core> core = self->core_.lock()) {
    core->logger.Error("web process ended",
                       {{"window", self->options_.Name}, {"reason", std::int64_t{reason}}});
  }
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

void WindowImpl::onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer data) {
  auto* self = static_cast<WindowImpl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!self->view_ || !jsc_value_is_string(value)) return;
  g_autofree char* text = jsc_value_to_string(value);
  self->handleMessage(text);
}

void WindowImpl::handleMessage(const std::string& text) {
  std::shared_ptr<Core> core = core_.lock();
  if (!core) return;
  const char* pageUri = webkit_web_view_get_uri(view_);
  if (!pageUri || !internal::IsAppOrigin(pageUri)) {
    core->logger.Warn("message from a foreign page ignored",
                      {{"window", options_.Name}, {"url", pageUri ? pageUri : ""}});
    return;
  }
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string()) {
    core->logger.Warn("malformed page message", {{"window", options_.Name}});
    return;
  }
  const std::string kind = message["kind"];
  if (kind == "call") {
    handleCall(core, message);
  } else if (kind == "emit" && message.contains("name") && message["name"].is_string()) {
    core->Dispatch(CustomEvent{.Name = message["name"].get<std::string>(),
                               .Data = message.value("data", nlohmann::json()),
                               .Sender = options_.Name});
  } else if (kind == "openURL" && message.contains("url") && message["url"].is_string()) {
    (void)core->OpenUrlOnUi(message["url"].get<std::string>());
  } else if (kind == "drag") {
    if (pressed_) dragArmed_ = true;
  } else {
    core->logger.Warn("unknown page message", {{"window", options_.Name}, {"kind", kind}});
  }
}

void WindowImpl::handleCall(std::shared_ptr<Core> core, const nlohmann::json& message) {
  if (!message.contains("id") || !message["id"].is_number_integer()) {
    core->logger.Warn("page call without an id", {{"window", options_.Name}});
    return;
  }
  std::int64_t id = message["id"];
  std::string name = message.value("name", "");
  nlohmann::json args = message.value("args", nlohmann::json::array());
  std::uint64_t generation = generation_;
  std::weak_ptr<WindowImpl> weak = weak_from_this();
  auto deliver = [core, weak, generation, id](nlohmann::json reply) {
    reply["kind"] = "result";
    reply["id"] = id;
    core->Post([weak, generation, reply = std::move(reply)] {
      if (std::shared_ptr<WindowImpl> window = weak.lock()) window->Send(generation, reply);
    });
  };

  auto found = core->operations.find(name);
  if (found == core->operations.end()) {
    std::string error = "unknown operation " + name;
    core->logger.Error("call of an unknown operation", {{"window", options_.Name}, {"call", name}});
    deliver({{"error", error}});
    return;
  }
  const Operation* op = found->second;
  core->Go("call " + name, [core, op, name, args = std::move(args), deliver] {
    nlohmann::json reply;
    try {
      core::Result<nlohmann::json> result = (*op)(args);
      if (result) {
        reply["result"] = std::move(*result);
      } else {
        reply["error"] = result.error().Message();
        core->logger.Debug("call failed", {{"call", name}, {"error", result.error().Message()}});
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      std::string trace = core::CaughtStackTrace();
      std::string what;
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      core->logger.Error("panic in call " + name, {{"panic", what}, {"stacktrace", trace}});
      reply["error"] = "panic in " + name + ": " + what;
    }
    deliver(std::move(reply));
  });
}

}  // namespace loomview::gtk
