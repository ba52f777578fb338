// The GTK 3 / WebKitGTK 4.1 / Ayatana AppIndicator backend: the GLib main
// loop, web views serving the app from a scheme of our own, the desktop's
// colour scheme (the settings portal, else GTK's own setting), the tray as a
// StatusNotifier item.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "loomview/backend.h"

namespace loomview::gtk {

class GtkBackend;

// GLib callbacks reach the backend through a heap copy of this handle, which
// reads null once the backend is gone.
using Life = std::shared_ptr<GtkBackend*>;

class GtkBackend : public detail::Backend {
 public:
  explicit GtkBackend(detail::BackendHost& host);
  ~GtkBackend() override;

  detail::BackendHost& host;
  WebKitWebContext* webContext = nullptr;
  bool dark = false;

  // Used by the GLib callbacks (UI thread).
  void drainNow();
  // read: the answer to the first read, not a change.
  void portalScheme(int scheme, bool read);
  void portalBus(GDBusConnection* bus);
  void updateColourScheme();
  const Life& life() const { return life_; }

 protected:
  std::string_view origin_impl() const override;
  core::Result<void> open_impl() override;
  void start_impl() override;
  void wake_impl() override;
  void run_impl() override;
  void quit_impl() override;
  std::unique_ptr<detail::NativeWindow> new_window_impl(const WebviewWindowOptions& options,
                                                        const std::string& url,
                                                        detail::WindowEvents& events) override;
  std::unique_ptr<detail::NativeTray> new_tray_impl() override;
  bool prefers_dark_impl() override;
  core::Result<void> open_url_impl(const std::string& url) override;

 private:
  void unwatch();

  Life life_;
  std::mutex wakeMu_;
  guint wakeSource_ = 0;
  bool loopEnded_ = false;

  // UI thread only.
  GMainLoop* loop_ = nullptr;
  GCancellable* busCancel_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint portalSubscription_ = 0;
  gulong gtkSettingsHandler_ = 0;
  std::optional<int> portalScheme_;  // 0 no preference, 1 dark, 2 light
};

std::unique_ptr<detail::NativeWindow> NewGtkWindow(GtkBackend& backend,
                                                   const WebviewWindowOptions& options,
                                                   const std::string& url,
                                                   detail::WindowEvents& events);
std::unique_ptr<detail::NativeTray> NewGtkTray(GtkBackend& backend);

}  // namespace loomview::gtk
