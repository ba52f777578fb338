// A GTK window holding a WebKit web view: the frameless window's resize
// edges, the drag of a drag region, zoom keys, the context menu, and the
// native handler that only loomview's own script world can reach.
#include <algorithm>
#include <optional>
#include <utility>

#include "loomview/gtk/gtk_backend.h"
#include "loomview/internal.h"
#include "loomview_gtk_runtime.h"

namespace loomview::gtk {

namespace {

// The frameless window's resize band, in device-independent pixels.
constexpr double kResizeBorder = 6;

GdkRGBA toGdk(const RGBA& c) {
  return GdkRGBA{c.Red / 255.0, c.Green / 255.0, c.Blue / 255.0, c.Alpha / 255.0};
}

class GtkWindowView final : public detail::NativeWindow {
 public:
  GtkWindowView(GtkBackend& backend, const WebviewWindowOptions& options, const std::string& url,
                detail::WindowEvents& events);
  ~GtkWindowView() override;

 protected:
  void show_impl() override { gtk_widget_show(window_); }
  void hide_impl() override { gtk_widget_hide(window_); }
  void present_impl() override { gtk_window_present(GTK_WINDOW(window_)); }
  void deliver_impl(const std::string& json) override;
  void begin_drag_impl() override {
    if (pressed_) dragArmed_ = true;
  }
  // The edges are GTK's own (button presses near them), not the page's.
  void begin_resize_impl(detail::Edge) override {}

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                 gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer self);
  static gboolean onKeyPress(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean onScroll(GtkWidget*, GdkEventScroll*, gpointer self);
  static gboolean onButtonPress(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean onButtonRelease(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean onMotion(GtkWidget*, GdkEventMotion*, gpointer self);
  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                     gpointer self);
  static void onVisibility(GtkWidget*, gpointer self);

  std::optional<GdkWindowEdge> edgeAt(double x, double y) const;

  GtkBackend& backend_;
  const WebviewWindowOptions& options_;
  detail::WindowEvents& events_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // The primary button's press on the view, for drag regions.
  bool pressed_ = false;
  bool dragArmed_ = false;
  double pressX_ = 0, pressY_ = 0, pressRootX_ = 0, pressRootY_ = 0;
};

GtkWindowView::GtkWindowView(GtkBackend& backend, const WebviewWindowOptions& options,
                             const std::string& url, detail::WindowEvents& events)
    : backend_(backend), options_(options), events_(events) {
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
  core::Result<std::string_view> bridgeText = ReadAsset(loomview_gtk_runtime, "bridge.js");
  std::string bridge(bridgeText ? *bridgeText : std::string_view());
  std::string page(backend_.host.PageRuntime());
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

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.webContext,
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
  webkit_web_view_load_uri(view_, url.c_str());
}

GtkWindowView::~GtkWindowView() {
  GtkWidget* window = window_;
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
}

void GtkWindowView::deliver_impl(const std::string& json) {
  std::string script = "window.__loomview_receive&&window.__loomview_receive(" + json + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkWindowView::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // This object is gone once the core has heard of it.
  static_cast<GtkWindowView*>(data)->events_.ClosedBySystem();
  return TRUE;
}

void GtkWindowView::onVisibility(GtkWidget* widget, gpointer data) {
  static_cast<GtkWindowView*>(data)->events_.VisibilityChanged(gtk_widget_get_mapped(widget));
}

void GtkWindowView::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<GtkWindowView*>(data)->events_.Loaded(uri ? uri : "");
}

gboolean GtkWindowView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWindowView*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (self->events_.MayNavigate(target ? target : "", newWindow)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean GtkWindowView::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                      WebKitHitTestResult* hit, gpointer) {
  bool useful = webkit_hit_test_result_context_is_editable(hit) ||
                webkit_hit_test_result_context_is_selection(hit);
  return useful ? FALSE : TRUE;
}

gboolean GtkWindowView::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkWindowView*>(data);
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
  if (!self->options_.ZoomControlEnabled) return FALSE;
  double level = reset ? 1.0 : webkit_web_view_get_zoom_level(self->view_) + step;
  webkit_web_view_set_zoom_level(self->view_, std::clamp(level, 0.3, 3.0));
  return TRUE;
}

gboolean GtkWindowView::onScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto* self = static_cast<GtkWindowView*>(data);
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  // Without zoom control a ctrl+wheel is swallowed, so the page never zooms.
  if (!self->options_.ZoomControlEnabled) return TRUE;
  double step = 0;
  if (event->direction == GDK_SCROLL_UP) step = 0.1;
  if (event->direction == GDK_SCROLL_DOWN) step = -0.1;
  if (event->direction == GDK_SCROLL_SMOOTH) step = -event->delta_y * 0.1;
  double level = webkit_web_view_get_zoom_level(self->view_) + step;
  webkit_web_view_set_zoom_level(self->view_, std::clamp(level, 0.3, 3.0));
  return TRUE;
}

std::optional<GdkWindowEdge> GtkWindowView::edgeAt(double x, double y) const {
  if (!options_.Frameless || options_.DisableResize) return std::nullopt;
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

gboolean GtkWindowView::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWindowView*>(data);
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

gboolean GtkWindowView::onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWindowView*>(data);
  if (event->button == GDK_BUTTON_PRIMARY) self->pressed_ = self->dragArmed_ = false;
  return FALSE;
}

gboolean GtkWindowView::onMotion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<GtkWindowView*>(data);
  if (!self->dragArmed_) return FALSE;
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

void GtkWindowView::onWebProcessTerminated(WebKitWebView* view,
                                           WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  auto* self = static_cast<GtkWindowView*>(data);
  self->backend_.host.Log().Error(
      "web process ended", {{"window", self->options_.Name}, {"reason", std::int64_t{reason}}});
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

void GtkWindowView::onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) {
  auto* self = static_cast<GtkWindowView*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  g_autofree char* text = jsc_value_to_string(value);
  const char* pageUri = webkit_web_view_get_uri(self->view_);
  self->events_.PageMessage(text, pageUri ? pageUri : "");
}

}  // namespace

std::unique_ptr<detail::NativeWindow> NewGtkWindow(GtkBackend& backend,
                                                   const WebviewWindowOptions& options,
                                                   const std::string& url,
                                                   detail::WindowEvents& events) {
  return std::make_unique<GtkWindowView>(backend, options, url, events);
}

}  // namespace loomview::gtk
