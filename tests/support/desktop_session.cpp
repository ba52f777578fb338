/*
 * Runs a private X11 desktop for tests: a virtual display, a session bus, and a tray watcher with
 * its host, held as child processes. The start order matters, since the tray programs get display_
 * and busAddress_ through Env(), and the two earlier steps fill these. Each step waits for a sign
 * of readiness and throws when it does not come. Window, screenshot and pixel queries then go
 * through Run(), which gives outside tools the same environment, and their answers are taken from
 * the tools' output or exit code.
 */
#include "support/desktop_session.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tavrin::test {

namespace {

using namespace std::chrono_literals;

// Polls until ready() holds; false when the timeout passes first. Only for
// waiting on outside programs that give no signal of their own.
template <class F>
bool waitUntil(F ready, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the clock, so it runs at least once; the clock is read only
  // between tries, so a slow ready() can outlast the timeout.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The first line of text made only of digits, or empty.
std::string digitLine(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A line still lacking its newline may be half written: "1" could yet become "12", so it does
    // not count.
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    bool digits = !line.empty();
    for (char c : line) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) return line;
    start = end + 1;
  }
  return "";
}

}  // namespace

DesktopSession::DesktopSession() {
  startDisplay();
  startBus();
  startTray();
}

DesktopSession::~DesktopSession() {
  // The tray programs go before the display and the bus they use; the bus goes last because the
  // check below still has to call it.
  if (host_) host_->Stop();
  if (watcher_) watcher_->Stop();
  if (xvfb_) xvfb_->Stop();
  if (bus_) {
    // Web processes of a program that just ended may still hold the bus for
    // a moment; give them a second before the bus goes.
    waitUntil(
        [&] {
          ProcessResult names =
              Run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                   "--object-path", "/org/freedesktop/DBus", "--method",
                   "org.freedesktop.DBus.ListNames"});
          // Unique bus names begin with a colon and gdbus prints names in single quotes, so "':"
          // marks one each: ['org.freedesktop.DBus', ':1.7'] counts as 1.
          std::size_t unique = 0;
          for (auto at = names.out.find("':"); at != std::string::npos;
               at = names.out.find("':", at + 1)) {
            ++unique;
          }
          // The gdbus call itself is the only client left.
          return names.exitCode != 0 || unique <= 1;
        },
        1s);
    bus_->Stop();
  }
}

void DesktopSession::startDisplay() {
  // Xvfb picks a free display itself and writes its number once it accepts
  // connections.
  xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  std::string number;
  // The lambda leaves the number it found in `number` for use after the wait. Xvfb's messages
  // share this output, and digitLine skips them.
  if (!waitUntil([&] { return !(number = digitLine(xvfb_->Output())).empty(); }, 15s)) {
    throw std::runtime_error("Xvfb did not start: " + xvfb_->Output());
  }
  display_ = ":" + number;
}

void DesktopSession::startBus() {
  // A bus of its own with no service activation: nothing outside the test
  // gets started on it.
  std::string config = dir_.Join("bus.conf");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir="
                        << dir_.Path()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"});
  // The guid ends the address line, so seeing ",guid=" is not enough: without the wait for the
  // newline the address could be cut short.
  if (!bus_->WaitForOutput(",guid=", 10s) ||
      !waitUntil([&] { return bus_->Output().find('\n') != std::string::npos; }, 5s)) {
    throw std::runtime_error("dbus-daemon did not start: " + bus_->Output());
  }
  std::string out = bus_->Output();
  std::size_t begin = out.find("unix:");
  busAddress_ = out.substr(begin, out.find('\n', begin) - begin);
}

void DesktopSession::startTray() {
  watcher_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/status-notifier-watcher"}, Env());
  // Blocks until the watcher owns its name on the bus, so that the host started next finds it
  // there to register with.
  ProcessResult watcher = Run(
      {"/usr/bin/gdbus", "wait", "--session", "--timeout", "15", "org.kde.StatusNotifierWatcher"});
  if (watcher.exitCode != 0) {
    throw std::runtime_error("status-notifier-watcher did not start: " + watcher_->Output());
  }
  host_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/gtk-sni-tray-standalone"}, Env());
  // A running host is not yet a registered one, so the watcher's own property is polled until
  // gdbus prints true.
  bool hosted = waitUntil(
      [&] {
        ProcessResult r =
            Run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                 "--object-path", "/StatusNotifierWatcher", "--method",
                 "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                 "IsStatusNotifierHostRegistered"});
        return r.out.find("true") != std::string::npos;
      },
      15s);
  if (!hosted) throw std::runtime_error("tray host did not register: " + host_->Output());
}

// The empty values make ChildProcess remove those variables, so a Wayland session around the tests
// does not leak into the programs started here.
std::map<std::string, std::string> DesktopSession::Env() const {
  return {{"DISPLAY", display_},   {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
          {"GDK_BACKEND", "x11"},  {"NO_AT_BRIDGE", "1"},
          {"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", ""}};
}

ProcessResult DesktopSession::Run(const std::vector<std::string>& argv,
                                  const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env = Env();
  // An entry in extra replaces the session's value of the same name.
  for (const auto& [k, v] : extra) env[k] = v;
  return RunProcess(argv, env);
}

std::vector<std::string> DesktopSession::Windows(const std::string& title, bool visibleOnly) const {
  std::vector<std::string> argv{"/usr/bin/xdotool", "search"};
  if (visibleOnly) argv.push_back("--onlyvisible");
  // xdotool takes a regular expression: the anchors demand the whole title, and special characters
  // in title keep their pattern meaning.
  argv.insert(argv.end(), {"--name", "^" + title + "$"});
  std::vector<std::string> ids;
  std::string out = Run(argv).out;
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1)
    ids.push_back(out.substr(start, end - start));
  return ids;
}

std::string DesktopSession::WaitWindow(const std::string& title,
                                       std::chrono::milliseconds timeout) const {
  std::string id;
  waitUntil(
      [&] {
        std::vector<std::string> ids = Windows(title, true);
        // Only a single match counts; with none or several the polling goes on. Since id is reset
        // on each try, a timeout returns it empty.
        id = ids.size() == 1 ? ids[0] : "";
        return !id.empty();
      },
      timeout);
  return id;
}

std::string DesktopSession::WindowInfo(const std::string& id) const {
  return Run({"/usr/bin/xwininfo", "-id", id}).out;
}

bool DesktopSession::Screenshot(const std::string& id, const std::string& file) const {
  return Run({"/usr/bin/import", "-window", id, file}).exitCode == 0;
}

std::string DesktopSession::Pixel(const std::string& file, int x, int y) const {
  // For x 3 and y 4 this is %[hex:u.p{3,4}]. Cutting the answer to six characters drops alpha
  // digits, so FF0000FF becomes FF0000.
  std::string at = "%[hex:u.p{" + std::to_string(x) + "," + std::to_string(y) + "}]";
  return Run({"/usr/bin/convert", file, "-format", at, "info:"}).out.substr(0, 6);
}

// Reads the integer after the first "name:", so "width: 12" gives 12, as stoi skips the space. A
// missing field gives -1, while one with no number after it makes stoi throw.
int ReportField(const std::string& report, const std::string& name) {
  std::size_t at = report.find(name + ":");
  if (at == std::string::npos) return -1;
  return std::stoi(report.substr(at + name.size() + 1));
}

}  // namespace tavrin::test
