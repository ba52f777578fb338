// The application shell: builds the runner, the front service, the desktop
// application with its one window and tray, and runs the event loop.
//
//   auto front = *client::getFrontService(cfg, remote, store, telemetry, logger, http);
//   auto ended = client::StartGUI({.front = front, .remote = remote, .store = store,
//                                  .logger = logger, .logFile = file});
//   // when the event loop has ended; an error when the window could not show
//   // the page, which the caller turns into the exit code
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/remote_config.h"
#include "core/error.h"
#include "core/sync.h"
#include "http/http.h"
#include "localstorage/local_storage.h"
#include "log/logger.h"
#include "loomview/loomview.h"
#include "service/front_service.h"
#include "telemetry/telemetry.h"

namespace tavrin::client {

// The embedded user interface: "dist/index.html", "dist/assets/...".
std::span<const loomview::AssetFile> UIFiles();

// The tray images, by their names in the embedded files.
inline constexpr std::string_view kOnIcon = "dist/assets/logoOn-CnohwuaP.png";
inline constexpr std::string_view kOffIcon = "dist/assets/logoOff-vRh5y0YK.png";
// The off image where the tray sits on a light background. Windows tells the
// taskbar's colour; a Linux panel's is not known (the desktop's scheme says
// nothing of it), so there the white outline serves both.
#ifdef _WIN32
inline constexpr std::string_view kOffIconLight = "dist/assets/trayOffLight.png";
#else
inline constexpr std::string_view kOffIconLight = kOffIcon;
#endif

// The application as the tasks and watchers reach it: through this, never by
// sharing its ownership, so that it is destroyed on its owner's thread and
// not on one of its own pool's. The owner clears it, which waits for those
// using it, before the application goes.
class AppRef {
 public:
  explicit AppRef(loomview::Application* app) : app_(app) {}
  // Runs fn with the application while it is there.
  template <class F>
  void With(F&& fn) const {
    std::shared_lock lock(mu_);
    if (app_ != nullptr) fn(*app_);
  }
  void Clear() {
    std::unique_lock lock(mu_);
    app_ = nullptr;
  }

 private:
  mutable core::SharedMutex mu_;
  loomview::Application* app_;
};

// The program's handle on its tray icon.
class tray {
 public:
  tray(std::shared_ptr<loomview::SystemTray> tr, std::shared_ptr<loomview::Menu> mn,
       std::span<const loomview::AssetFile> files, log::Logger& logger)
      : tr(std::move(tr)), mn(std::move(mn)), files(files), logger(logger) {}

  // Shows the named embedded image, under either colour scheme; an image
  // that cannot be read is logged and the current one kept.
  void setIcon(std::string_view name) { setIcons(name, name); }
  // The same with one image for a light tray background and one for a dark.
  void setIcons(std::string_view light, std::string_view dark);
  void setOnIcon() { setIcon(kOnIcon); }
  void setOffIcon() { setIcons(kOffIconLight, kOffIcon); }
  // A desktop notification beside the icon.
  void notify(const std::string& title, const std::string& body) { tr->Notify(title, body); }

 private:
  std::shared_ptr<loomview::SystemTray> tr;
  std::shared_ptr<loomview::Menu> mn;
  std::span<const loomview::AssetFile> files;
  log::Logger& logger;
};

config::StaticConfigType getDefaultConfig();
// The runner with its two factories, wrapped in the front service, made with
// what the application object owns; the runner's error when it cannot be
// made.
core::Result<std::shared_ptr<service::FrontService>> getFrontService(
    const config::StaticConfigType& cfg, const config::RemoteConfig& remote,
    localstorage::Store& store, const telemetry::Telemetry& telemetry, log::Logger& logger,
    const http::Options& http);
// The application, its records on logger, the Logs page over logFile, and
// the reference its tasks use.
std::pair<std::unique_ptr<loomview::Application>, std::shared_ptr<AppRef>> getApp(
    const std::shared_ptr<service::FrontService>& front, std::span<const loomview::AssetFile> files,
    log::Logger& logger, const std::string& logFile);
// hidden: the window is made with its page but not shown (the tray only).
std::shared_ptr<loomview::WebviewWindow> getWindow(loomview::Application& app, bool hidden = false);
std::shared_ptr<tray> newTray(loomview::Application& app, std::shared_ptr<AppRef> ref,
                              const std::shared_ptr<loomview::WebviewWindow>& window,
                              std::span<const loomview::AssetFile> files, log::Logger& logger);

// Shuts the application down; its event loop ends, and with it the program,
// with code 0: the tray's quit entry, SIGTERM and SIGINT.
void quit(loomview::Application& app);

// The user's settings over the store, the tray's notifications, this
// program's sign-in entry and the logger's level.
std::shared_ptr<service::UserSettings> newSettings(const std::shared_ptr<tray>& icon,
                                                   localstorage::Store& store, log::Logger& logger,
                                                   service::RemoteConfigSource remote);

// What the shell is handed by the application object, which outlives the run.
struct Shell {
  std::shared_ptr<service::FrontService> front;
  config::RemoteConfig& remote;
  localstorage::Store& store;
  log::Logger& logger;
  std::string logFile;  // the log file the Logs page reads
  bool hidden = false;  // the tray only, the window made but not shown
};

// The wiring around the front service, then the event loop on this thread.
// The application also ends when the remote configuration's fetch gives up.
// Fails with loomview::WebViewUnavailable() when the window cannot show the
// page; any other end of the loop is logged and normal.
core::Result<void> run(const Shell& shell);
core::Result<void> StartGUI(const Shell& shell);

}  // namespace tavrin::client
