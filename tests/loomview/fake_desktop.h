// A desktop without a display for loomview's core: the loop runs on the
// thread that calls Application::Run, and the windows and trays only note
// what the core asks of them. A test plays the page, the user and the system
// through it. The backend of the most recent Application is FakeDesktop::Last().
#pragma once

#define LOOMVIEW_INSIDE
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "loomview/backend.h"

namespace loomview::test {

// The origin the fake web views serve the app from: not loomview://app, so
// that a rule tied to one backend's origin shows.
inline constexpr std::string_view kFakeOrigin = "https://app.fake";

class FakeDesktop;

class FakeWindow final : public detail::NativeWindow {
 public:
  FakeWindow(FakeDesktop& desktop, WebviewWindowOptions options, std::string url,
             detail::WindowEvents& events);
  ~FakeWindow() override;

  const std::string url;
  detail::WindowEvents& events;

  // UI thread, like everything a backend does.
  bool shown = false;
  int presented = 0;
  int drags = 0;
  std::vector<detail::Edge> resizes;
  std::vector<nlohmann::json> delivered;

 protected:
  void show_impl() override;
  void hide_impl() override;
  void present_impl() override;
  void deliver_impl(const std::string& json) override;
  void begin_drag_impl() override { ++drags; }
  void begin_resize_impl(detail::Edge edge) override { resizes.push_back(edge); }

 private:
  FakeDesktop& desktop_;
};

class FakeTray final : public detail::NativeTray {
 public:
  explicit FakeTray(FakeDesktop& desktop);
  ~FakeTray() override;

  std::string image, label;
  int imageChanges = 0;
  std::vector<detail::NativeMenuItem> menu;
  // Each notification as "title|body".
  std::vector<std::string> notifications;

 protected:
  bool set_image_impl(std::string_view png) override;
  void set_label_impl(const std::string& text) override { label = text; }
  void set_menu_impl(const std::vector<detail::NativeMenuItem>& items) override { menu = items; }
  void notify_impl(const std::string& title, const std::string& body) override {
    notifications.push_back(title + "|" + body);
  }

 private:
  FakeDesktop& desktop_;
};

class FakeDesktop final : public detail::Backend {
 public:
  explicit FakeDesktop(detail::BackendHost& host);
  ~FakeDesktop() override;

  // The backend of the Application made last in this process.
  static FakeDesktop& Last();

  detail::BackendHost& host;

  // Runs fn on the loop's thread and waits for it; false when the loop is not
  // running.
  bool OnUi(const std::function<void()>& fn);
  // Waits (up to a few seconds) until the loop runs.
  bool WaitRunning();

  // UI thread: the live windows and trays, oldest first.
  std::vector<FakeWindow*> windows;
  std::vector<FakeTray*> trays;
  int windowsMade = 0;

  // What happened, in order: "window shown", "window gone", "tray gone",
  // "loop quit", ... Any thread may read it through Journal().
  void Note(const std::string& line);
  std::vector<std::string> Journal() const;

  // Set before Run: the desktop cannot be reached.
  std::string openError;
  // UI thread: the desktop's colour preference, and its tray's where that
  // differs (as the Windows taskbar's may).
  bool dark = false;
  std::optional<bool> trayDark;
  // The URLs handed to the desktop, and whether it takes them.
  std::vector<std::string> opened;
  bool browserFails = false;

 protected:
  std::string_view origin_impl() const override { return kFakeOrigin; }
  core::Result<void> open_impl() override;
  void start_impl() override {}
  void wake_impl() override;
  void run_impl() override;
  void quit_impl() override;
  std::unique_ptr<detail::NativeWindow> new_window_impl(const WebviewWindowOptions& options,
                                                        const std::string& url,
                                                        detail::WindowEvents& events) override;
  std::unique_ptr<detail::NativeTray> new_tray_impl() override;
  bool prefers_dark_impl() override { return dark; }
  bool tray_prefers_dark_impl() override { return trayDark.value_or(dark); }
  core::Result<void> open_url_impl(const std::string& url) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> loop_;
  bool running_ = false, ended_ = false, quit_ = false;
  std::vector<std::string> journal_;
};

}  // namespace loomview::test
