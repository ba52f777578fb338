// The seam between loomview's neutral core and a desktop backend: GTK,
// WebKitGTK and AppIndicator on Linux (loomview/gtk/), Win32 and WebView2 on
// Windows (loomview/win32/). The core keeps every rule of the application
// (tasks, events, the page protocol and its origin rule, assets and their
// headers, show-after-load, the shutdown order); a backend only makes native
// windows, web views and tray icons and talks to the desktop.
//
// Each backend defines NewBackend(); the build links exactly one. Every call
// in either direction happens on the UI thread, except Backend::Wake.
//
// Public operations here are plain; what each backend provides is the
// protected *_impl set of its classes.
#pragma once

#ifndef LOOMVIEW_INSIDE
#error "loomview/backend.h is private to loomview and its own tests"
#endif

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loomview/loomview.h"

namespace loomview::detail {

// The answer to one asset request, headers and all.
struct AssetReply {
  int Status = 200;
  std::string_view Body;      // embedded bytes; they outlive the program's use
  std::string_view MimeType;  // bare ("text/html"), for engines that want it apart
  std::vector<std::pair<std::string, std::string>> Headers;  // Content-Type included
};

// What the core offers a backend.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual const ApplicationOptions& Options() const = 0;
  virtual const Logger& Log() const = 0;
  // Runs the work queued for the UI thread; the backend calls it after Wake.
  virtual void Drain() = 0;
  // The desktop's colour-scheme preference, or its tray's, may have changed.
  virtual void ColourSchemeChanged() = 0;
  // The user's session is ending: the quit sequence runs now, before this
  // returns, since the system may end the process right after.
  virtual void SessionEnding() = 0;
  // The desktop failed under the running application (the web view's runtime
  // would not start): the error is logged, the quit sequence runs, and Run
  // returns the error.
  virtual void Fail(const core::Error& error) = 0;
  // The answer to a request for uri (the full URL, on the app's origin or
  // not) with the HTTP method; logged unless the options say not to.
  virtual AssetReply Asset(std::string_view method, std::string_view uri) = 0;
  // The page runtime, injected into every page of the app's origin ahead of
  // the backend's own bridge script.
  virtual std::string_view PageRuntime() const = 0;
};

// What a native window tells the core.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // The top document finished loading.
  virtual void Loaded(std::string_view url) = 0;
  // A message of the page runtime, from the document at pageUrl.
  virtual void PageMessage(std::string_view text, std::string_view pageUrl) = 0;
  // The system closed the window. The core destroys the native window before
  // this returns, so the caller must not touch itself afterwards.
  virtual void ClosedBySystem() = 0;
  virtual void VisibilityChanged(bool visible) = 0;
  // Whether the web view may go to url; a refusal is the core's to report.
  virtual bool MayNavigate(std::string_view url, bool newWindow) = 0;
};

// The resize edges a page may ask a frameless window to be dragged by.
enum class Edge { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

// One native window with its web view, made hidden and loading its start URL.
// Destroying it removes the window.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  void Show() { show_impl(); }
  void Hide() { hide_impl(); }
  // Shows the window and brings it to the front.
  void Present() { present_impl(); }
  // Hands a runtime message (JSON text) to the current page.
  void Deliver(const std::string& json) { deliver_impl(json); }
  // The page's primary button went down on a drag region: move the window
  // once the pointer travels, or leave the press to the page.
  void BeginDrag() { begin_drag_impl(); }
  // The page's primary button went down on a resize edge.
  void BeginResize(Edge edge) { begin_resize_impl(edge); }

 protected:
  virtual void show_impl() = 0;
  virtual void hide_impl() = 0;
  virtual void present_impl() = 0;
  virtual void deliver_impl(const std::string& json) = 0;
  virtual void begin_drag_impl() = 0;
  virtual void begin_resize_impl(Edge edge) = 0;
};

struct NativeMenuItem {
  std::string Label;
  std::function<void()> OnClick;  // empty for a separator; returns at once
};

// One notification-area icon. Destroying it removes the icon.
class NativeTray {
 public:
  virtual ~NativeTray() = default;
  // PNG bytes; false when the desktop took nothing.
  bool SetImage(std::string_view png) { return set_image_impl(png); }
  void SetLabel(const std::string& label) { set_label_impl(label); }
  void SetMenu(const std::vector<NativeMenuItem>& items) { set_menu_impl(items); }
  // Hands a notification to the desktop and returns without waiting for it
  // to show; the backend records a failure itself.
  void Notify(const std::string& title, const std::string& body) { notify_impl(title, body); }

 protected:
  virtual bool set_image_impl(std::string_view png) = 0;
  virtual void set_label_impl(const std::string& label) = 0;
  virtual void set_menu_impl(const std::vector<NativeMenuItem>& items) = 0;
  virtual void notify_impl(const std::string& title, const std::string& body) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The app's own origin on this backend ("loomview://app").
  std::string_view Origin() const { return origin_impl(); }
  // Makes the calling thread the UI thread and reaches the desktop; an error
  // says why it cannot be reached (its text becomes Run's error).
  core::Result<void> Open() { return open_impl(); }
  // Registers what the loop serves (the asset scheme, the colour watch);
  // windows and trays may be made after this.
  void Start() { start_impl(); }
  // Any thread: BackendHost::Drain runs on the UI thread soon after. Calls
  // once the loop has ended are dropped.
  void Wake() { wake_impl(); }
  // The loop, until Quit.
  void Run() { run_impl(); }
  // Lets go of the desktop watches and ends the loop.
  void Quit() { quit_impl(); }

  std::unique_ptr<NativeWindow> NewWindow(const WebviewWindowOptions& options,
                                          const std::string& url, WindowEvents& events) {
    return new_window_impl(options, url, events);
  }
  std::unique_ptr<NativeTray> NewTray() { return new_tray_impl(); }
  bool PrefersDark() { return prefers_dark_impl(); }
  // Whether the place the tray icon sits on is dark; a desktop whose panel
  // follows the applications' scheme answers as PrefersDark.
  bool TrayPrefersDark() { return tray_prefers_dark_impl(); }
  // Opens an http, https or mailto URL (already checked) in the default
  // browser or mail program.
  core::Result<void> OpenUrl(const std::string& url) { return open_url_impl(url); }

 protected:
  virtual std::string_view origin_impl() const = 0;
  virtual core::Result<void> open_impl() = 0;
  virtual void start_impl() = 0;
  virtual void wake_impl() = 0;
  virtual void run_impl() = 0;
  virtual void quit_impl() = 0;
  virtual std::unique_ptr<NativeWindow> new_window_impl(const WebviewWindowOptions& options,
                                                        const std::string& url,
                                                        WindowEvents& events) = 0;
  virtual std::unique_ptr<NativeTray> new_tray_impl() = 0;
  virtual bool prefers_dark_impl() = 0;
  virtual bool tray_prefers_dark_impl() { return prefers_dark_impl(); }
  virtual core::Result<void> open_url_impl(const std::string& url) = 0;
};

// Defined by the backend the build links.
std::unique_ptr<Backend> NewBackend(BackendHost& host);

}  // namespace loomview::detail
