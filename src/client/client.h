// The application shell: builds the runner, the front service, the desktop
// application with its one window and tray, and runs the event loop.
//
//   client::StartGUI(hidden);  // returns when the event loop has ended
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "loomview/loomview.h"
#include "service/front_service.h"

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

// The program's handle on its tray icon.
class tray {
 public:
  tray(std::shared_ptr<loomview::SystemTray> tr, std::shared_ptr<loomview::Menu> mn,
       std::span<const loomview::AssetFile> files)
      : tr(std::move(tr)), mn(std::move(mn)), files(files) {}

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
};

config::StaticConfigType getDefaultConfig();
std::shared_ptr<service::FrontService> getFrontService(const config::StaticConfigType& cfg);
std::shared_ptr<loomview::Application> getApp(const std::shared_ptr<service::FrontService>& front,
                                              std::span<const loomview::AssetFile> files);
// hidden: the window is made with its page but not shown (the tray only).
std::shared_ptr<loomview::WebviewWindow> getWindow(loomview::Application& app, bool hidden = false);
std::shared_ptr<tray> newTray(const std::shared_ptr<loomview::Application>& app,
                              const std::shared_ptr<loomview::WebviewWindow>& window,
                              std::span<const loomview::AssetFile> files);

// Shuts the application down and ends the process with code 0 through the
// logger's exit path: the tray's quit entry, SIGTERM and SIGINT.
[[noreturn]] void quit(loomview::Application& app);

// The user's settings over the local store, the tray's notifications, this
// program's sign-in entry and the process logger's level.
std::shared_ptr<service::UserSettings> newSettings(const std::shared_ptr<tray>& icon);

// The wiring, then the event loop on this thread.
void run(const config::StaticConfigType& cfg, bool hidden = false);
void StartGUI(bool hidden = false);

}  // namespace tavrin::client
