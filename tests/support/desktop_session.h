// A private desktop for GUI tests: a virtual X display, a session bus of its
// own, a StatusNotifier watcher and a tray host on that bus. Nothing of the
// machine's own session is touched; everything is stopped by PID at the end.
//
//   DesktopSession desktop;
//   ChildProcess app({"./gui_probe"}, desktop.Env());
//   ProcessResult r = desktop.Run({"xdotool", "search", "--name", "Probe"});
#pragma once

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
