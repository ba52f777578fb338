// A private desktop for GUI tests: a virtual X display, a session bus of its
// own, a StatusNotifier watcher and a tray host on that bus. Nothing of the
// machine's own session is touched; everything is stopped by PID at the end.
//
//   DesktopSession desktop;
//   ChildProcess app({"./gui_probe"}, desktop.Env());
//   ProcessResult r = desktop.Run({"xdotool", "search", "--name", "Probe"});
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tavrin::test {

class DesktopSession {
 public:
  // Xvfb (1280x800x24), dbus-daemon, status-notifier-watcher and
  // gtk-sni-tray-standalone, each ready when this returns; throws
  // std::runtime_error when one cannot start.
  DesktopSession();
  // Stops them: the tray host and watcher, the display, and the bus last.
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // ":N".
  const std::string& Display() const { return display_; }
  const std::string& BusAddress() const { return busAddress_; }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS for children, plus settings that
  // keep them off the machine's own session (no accessibility bus).
  std::map<std::string, std::string> Env() const;

  // Runs a program to its end inside the session (`extra` on top of Env()).
  ProcessResult Run(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& extra = {}) const;

  // X window ids with exactly that title (only mapped ones when visibleOnly).
  std::vector<std::string> Windows(const std::string& title, bool visibleOnly = false) const;
  // The one mapped window with that title, once there is one; "" after timeout.
  std::string WaitWindow(const std::string& title,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // xwininfo's report of the window.
  std::string WindowInfo(const std::string& id) const;
  // A picture of the window into file; true when it was taken.
  bool Screenshot(const std::string& id, const std::string& file) const;
  // The colour of a pixel of a picture file as "rrggbb".
  std::string Pixel(const std::string& file, int x, int y) const;

 private:
  void startDisplay();
  void startBus();
  void startTray();

  TempDir dir_;
  std::string display_;
  std::string busAddress_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> watcher_;
  std::unique_ptr<ChildProcess> host_;
};

}  // namespace tavrin::test

namespace tavrin::test {
// The number after "name:" in a report such as xwininfo's; -1 when absent.
int ReportField(const std::string& report, const std::string& name);
}  // namespace tavrin::test
