// loomview's neutral core: one Core per Application, with its windows, trays
// and menus. Tasks, windows, trays and the backend's callbacks keep the Core
// alive (or reach it weakly), so work still running after Quit never touches
// freed memory.
#pragma once

#ifndef LOOMVIEW_INSIDE
#error "loomview/core.h is private to loomview and its own tests"
#endif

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

#include "core/thread_pool.h"
#include "loomview/backend.h"
#include "loomview/internal.h"
#include "loomview/loomview.h"

namespace loomview::detail {

class WindowImpl;
class TrayImpl;
class MenuImpl;

class Core : public BackendHost, public std::enable_shared_from_this<Core> {
 public:
  explicit Core(ApplicationOptions opts);
  ~Core() override;
  // Made once the Core is owned by a shared_ptr.
  void Attach(std::unique_ptr<Backend> backend);

  ApplicationOptions options;
  Logger logger;
  Logger assetLogger;  // the "asset" group
  core::Context ctx;
  core::CancelFunc cancel;
  // "Service.Operation" -> the operation in options.Services.
  std::map<std::string, const Operation*, std::less<>> operations;
  std::unique_ptr<Backend> backend;

  enum class Phase { Before, Running, Ended };
  mutable std::mutex mu;
  std::condition_variable changed;  // a queued call finished, or the loop ended
  Phase phase = Phase::Before;
  std::thread::id uiThread;
  std::deque<std::function<void()>> queue;
  bool wakePending = false;
  bool quitStarted = false;
  // The quit under way is the session's end (any thread reads it).
  std::atomic<bool> sessionEnding{false};
  std::optional<core::Error> failure;  // what Run returns after Fail
  std::vector<std::function<void()>> shutdownTasks;
  std::vector<std::shared_ptr<WindowImpl>> windows;
  std::vector<std::shared_ptr<TrayImpl>> trays;
  struct Listener {
    std::uint64_t id;
    std::shared_ptr<std::function<void(const CustomEvent&)>> fn;
  };
  std::map<std::string, std::vector<Listener>, std::less<>> listeners;
  std::uint64_t nextListenerId = 1;

  // Page calls, event listeners and menu actions. The pool closes before the
  // application that owns the Core is gone, on its owner's thread, never on
  // one of the pool's own.
  core::ThreadPool tasks;

  // UI thread only: the tray's background is dark (on Windows the taskbar
  // follows the system's theme, not the applications').
  bool trayDark = false;

  bool OnUiThread() const;
  // Queues fn for the UI thread; dropped once the loop has ended.
  void Post(std::function<void()> fn);
  // Runs fn on the UI thread and waits (at once on it). Before the loop
  // starts the caller waits for it; false when fn never ran because the loop
  // ended first.
  bool RunSync(const std::function<void()>& fn);
  // RunSync while the loop runs; false, without running fn, before or after.
  bool IfRunning(const std::function<void()>& fn);
  // fn on a thread of the application's pool (a busy pool grows: a page call
  // that lasts a whole run starves no other); an escaping exception becomes
  // an error record. Dropped once the application is being destroyed.
  void Go(std::string name, std::function<void()> fn);
  // From the application's destructor: no more tasks, and the running ones
  // are waited for.
  void EndTasks();
  // Hands the event to every back-end listener of its name.
  void Dispatch(const CustomEvent& event);
  // Sends a runtime message to every page.
  void SendToPages(const nlohmann::json& message);
  // The scheme rule, then the desktop. `file` asks for a file: URL only.
  core::Result<void> OpenUrlOnUi(const std::string& url, bool file = false);

  // The loop, on the calling thread.
  core::Result<void> Run();
  // The shutdown sequence before the loop ever ran: the tasks only.
  void QuitBeforeRun();
  // UI thread: the shutdown sequence.
  void QuitOnUi();
  // UI thread: a window's native window went away.
  void WindowClosed();

  // BackendHost
  const ApplicationOptions& Options() const override { return options; }
  const Logger& Log() const override { return logger; }
  void Drain() override;
  void ColourSchemeChanged() override;
  void SessionEnding() override;
  void Fail(const core::Error& error) override;
  AssetReply Asset(std::string_view method, std::string_view uri) override;
  std::string_view PageRuntime() const override;

 private:
  void runShutdownTasks();
};

class WindowImpl : public WebviewWindow,
                   public WindowEvents,
                   public std::enable_shared_from_this<WindowImpl> {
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
  bool HasNative() const { return native_ != nullptr; }
  // The page of this generation gets a runtime message; later pages do not.
  std::uint64_t Generation() const { return generation_; }
  void Send(std::uint64_t generation, const nlohmann::json& message);

  // WindowEvents
  void Loaded(std::string_view url) override;
  void PageMessage(std::string_view text, std::string_view pageUrl) override;
  void ClosedBySystem() override;
  void VisibilityChanged(bool visible) override;
  bool MayNavigate(std::string_view url, bool newWindow) override;

 private:
  void handleCall(const std::shared_ptr<Core>& core, const nlohmann::json& message);

  std::weak_ptr<Core> core_;
  const WebviewWindowOptions options_;
  std::atomic<bool> visible_{false};

  // UI thread only.
  bool startHidden_;
  std::unique_ptr<NativeWindow> native_;
  std::uint64_t generation_ = 0;
  bool loaded_ = false;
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

  void SetLabel(const std::string& label) override;
  void SetMenu(std::shared_ptr<Menu> menu) override;
  void SetIcon(std::string_view png) override;
  void SetIcons(std::string_view light, std::string_view dark) override;
  void SetDarkModeIcon(std::string_view png) override;
  void Notify(const std::string& title, const std::string& body) override;

  // UI thread.
  void Create();
  void Remove();
  void ApplyIcon();
  void ApplyMenu();
  void ApplyLabel();
  bool Uses(const Menu* menu) const;

 private:
  // Runs apply on the UI thread while the tray still exists.
  void postApply(void (TrayImpl::*apply)());
  void applyIconNow();

  std::weak_ptr<Core> core_;
  mutable std::mutex mu_;
  std::string label_;
  std::shared_ptr<MenuImpl> menu_;
  std::string light_, dark_;

  // UI thread only.
  std::unique_ptr<NativeTray> native_;
  std::string shownIcon_;  // the bytes on display, to skip needless rewrites
};

}  // namespace loomview::detail
