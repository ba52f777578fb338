// The GTK backend's shared state. One Core per Application; tasks, windows,
// trays and GLib callbacks keep it alive (or reach it weakly), so work still
// running after Quit never touches freed memory.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loomview/internal.h"
#include "loomview/loomview.h"

namespace loomview::gtk {

class WindowImpl;
class TrayImpl;
class MenuImpl;

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(ApplicationOptions opts);

  ApplicationOptions options;
  Logger logger;
  Logger assetLogger;  // the "asset" group
  core::Context ctx;
  core::CancelFunc cancel;
  // "Service.Operation" -> the operation in options.Services.
  std::map<std::string, const Operation*, std::less<>> operations;

  // ---- The UI thread and its queue ----
  enum class Phase { Before, Running, Ended };
  mutable std::mutex mu;
  std::condition_variable changed;  // a queued call finished, or the loop ended
  Phase phase = Phase::Before;
  std::thread::id uiThread;
  std::deque<std::function<void()>> queue;
  guint drainSource = 0;
  bool quitStarted = false;
  std::vector<std::function<void()>> shutdownTasks;
  std::vector<std::shared_ptr<WindowImpl>> windows;
  std::vector<std::shared_ptr<TrayImpl>> trays;
  struct Listener {
    std::uint64_t id;
    std::shared_ptr<std::function<void(const CustomEvent&)>> fn;
  };
  std::map<std::string, std::vector<Listener>, std::less<>> listeners;
  std::uint64_t nextListenerId = 1;

  // UI thread only.
  GMainLoop* loop = nullptr;
  WebKitWebContext* webContext = nullptr;
  GCancellable* busCancel = nullptr;
  GDBusConnection* bus = nullptr;
  guint portalSubscription = 0;
  gulong gtkSettingsHandler = 0;
  std::optional<int> portalScheme;  // 0 no preference, 1 dark, 2 light
  bool dark = false;

  bool OnUiThread() const;
  // Queues fn for the UI thread; dropped once the loop has ended.
  void Post(std::function<void()> fn);
  // Runs fn on the UI thread and waits (at once on it). Before the loop
  // starts the caller waits for it; false when fn never ran because the loop
  // ended first.
  bool RunSync(const std::function<void()>& fn);
  // RunSync while the loop runs; false, without running fn, before or after.
  bool IfRunning(const std::function<void()>& fn);
  // fn on a thread of its own; an escaping exception becomes an error record.
  void Go(std::string name, std::function<void()> fn);
  // Hands the event to every back-end listener of its name.
  void Dispatch(const CustomEvent& event);
  // Sends a runtime message to every page.
  void SendToPages(const nlohmann::json& message);
  core::Result<void> OpenUrlOnUi(const std::string& url);

  // UI thread: the start of the loop and the shutdown sequence.
  void Start();
  void QuitOnUi();
  void WindowClosed();
  void WatchColourScheme();
  void UpdateColourScheme();
  void drain();
};

class WindowImpl : public WebviewWindow, public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(std::weak_ptr<Core> core, WebviewWindowOptions options);
  ~WindowImpl() override;

  const WebviewWindowOptions& Options() const override { return options_; }
  void Show() override;
  void Hide() override;
  bool IsVisible() const override { return visible_.load(); }
  void Close() override;

  // UI thread.
  void Create();
  void Destroy();
  bool HasNative() const { return window_ != nullptr; }
  // The page of this generation gets a runtime message; later pages do not.
  std::uint64_t Generation() const { return generation_; }
  void Send(std::uint64_t generation, const nlohmann::json& message);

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

  void handleMessage(const std::string& text);
  void handleCall(std::shared_ptr<Core> core, const nlohmann::json& message);
  std::optional<GdkWindowEdge> edgeAt(double x, double y) const;

  std::weak_ptr<Core> core_;
  const WebviewWindowOptions options_;
  std::atomic<bool> visible_{false};

  // UI thread only.
  bool startHidden_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::uint64_t generation_ = 0;
  bool loaded_ = false;
  // The primary button's press on the view, for drag regions.
  bool pressed_ = false;
  bool dragArmed_ = false;
  double pressX_ = 0, pressY_ = 0, pressRootX_ = 0, pressRootY_ = 0;
};

class MenuImpl : public Menu {
 public:
  explicit MenuImpl(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  void Add(const std::string& label, std::function<void()> action) override;
  void AddSeparator() override;

  struct Item {
    std::string label;  // empty: a separator
    std::shared_ptr<std::function<void()>> action;
  };
  std::vector<Item> Items() const;

 private:
  void changed();
  std::weak_ptr<Core> core_;
  mutable std::mutex mu_;
  std::vector<Item> items_;
};

class TrayImpl : public SystemTray, public std::enable_shared_from_this<TrayImpl> {
 public:
  explicit TrayImpl(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  ~TrayImpl() override;

  void SetLabel(const std::string& label) override;
  void SetMenu(std::shared_ptr<Menu> menu) override;
  void SetIcon(std::string_view png) override;
  void SetIcons(std::string_view light, std::string_view dark) override;
  void SetDarkModeIcon(std::string_view png) override;

  // UI thread.
  void Create();
  void Remove();
  void ApplyIcon();
  void ApplyMenu();
  void ApplyLabel();
  bool Uses(const Menu* menu) const;

 private:
  void removeFiles();
  // Runs apply on the UI thread while the tray still exists.
  void postApply(void (TrayImpl::*apply)());
  void applyIconNow();

  std::weak_ptr<Core> core_;
  mutable std::mutex mu_;
  std::string label_;
  std::shared_ptr<MenuImpl> menu_;
  std::string light_, dark_;

  // UI thread only.
  AppIndicator* indicator_ = nullptr;
  GtkWidget* nativeMenu_ = nullptr;
  std::string dir_;
  std::string iconFile_;
  std::uint64_t iconCount_ = 0;
  std::string shownIcon_;  // the bytes on display, to skip needless rewrites
};

}  // namespace loomview::gtk
