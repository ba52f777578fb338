// loomview on a real display: the probe application (gui_probe.cpp) runs
// under Xvfb with a private session bus and tray, and the tests read what it
// prints, the X server's view of its window and the tray's D-Bus objects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/desktop_session.h"
#include "support/temp_dir.h"
#include "support/tray_bus.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// A newline at the end adds no empty element: "a\nb\n" gives a and b, so back() is the last line
// printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The probe with its own command FIFO, data folders and stand-in browser.
class Probe {
 public:
  Probe(const DesktopSession& desktop, std::vector<std::string> args,
        const std::string& gtkSettings = "")
      : desktop_(desktop) {
    // O_CLOEXEC on the open below keeps this descriptor out of the probe. A probe that inherited
    // it would hold a writing end of its own FIFO and would not see the end when this side closes.
    fifo_ = dir_.Join("commands");
    if (mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Read-write: the open does not wait for the reader, and the probe sees
    // the end only when this side closes.
    fd_ = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the command FIFO");

    // The desktop's "browser" is the probe itself, noting each URL it gets.
    std::filesystem::create_directories(dir_.Join("config/gtk-3.0"));
    std::filesystem::create_directories(dir_.Join("data/applications"));
    // This list maps each scheme to a desktop entry by its file name, and the entry is looked up
    // in data/applications, so the two names must match. XDG_CONFIG_HOME and XDG_DATA_HOME below
    // lead the probe to both; %u becomes the URL.
    std::ofstream(dir_.Join("config/mimeapps.list"))
        << "[Default Applications]\n"
           "x-scheme-handler/http=loomview-probe-browser.desktop\n"
           "x-scheme-handler/https=loomview-probe-browser.desktop\n"
           "x-scheme-handler/mailto=loomview-probe-browser.desktop\n";
    std::ofstream(dir_.Join("data/applications/loomview-probe-browser.desktop"))
        << "[Desktop Entry]\nType=Application\nName=Probe Browser\nNoDisplay=true\n"
           "Exec=" GUI_PROBE " --record-url "
        << dir_.Join("opened")
        << " %u\n"
           "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    if (!gtkSettings.empty()) {
      std::ofstream(dir_.Join("config/gtk-3.0/settings.ini")) << gtkSettings;
    }

    std::map<std::string, std::string> env = desktop.Env();
    env["XDG_CONFIG_HOME"] = dir_.Join("config");
    env["XDG_DATA_HOME"] = dir_.Join("data");
    env["XDG_CACHE_HOME"] = dir_.Join("cache");
    env["LSAN_OPTIONS"] = "suppressions=" SANITIZER_DIR "/lsan.supp";
    env["TSAN_OPTIONS"] = "suppressions=" SANITIZER_DIR "/tsan.supp";
    std::vector<std::string> argv{GUI_PROBE, "--commands", fifo_};
    argv.insert(argv.end(), args.begin(), args.end());
    // Started last, because the FIFO, the browser entry and the GTK settings must exist before the
    // probe looks for them. The variables set above replace those of the session where both have
    // them.
    process_ = std::make_unique<ChildProcess>(argv, env);
  }

  // Quits the probe the way the application quits, so that it cleans up.
  ~Probe() {
    // The probe may have quit already, so the result of the write is ignored. The write raises no
    // SIGPIPE even then, as fd_ is open for reading too and the FIFO thus still has a reader. The
    // descriptor is closed only after the process has ended.
    std::string quit = "quit\n";
    (void)!write(fd_, quit.data(), quit.size());
    process_->Stop(0);
    close(fd_);
  }

  void Send(const std::string& command) const {
    std::string line = command + "\n";
    // A command must go out whole, newline included, or the probe would wait for the rest of the
    // line. A failed ASSERT leaves only Send; the calling test goes on.
    ASSERT_EQ(write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  bool Wait(const std::string& text, std::chrono::milliseconds timeout = kWait) const {
    return process_->WaitForOutput(text, timeout);
  }
  // Waits until text has appeared n times.
  bool WaitCount(const std::string& text, std::size_t n) const {
    // n counts from the start of the probe, not from this call. To wait for one more of a text
    // seen before, take Count first and pass that plus one; an n of 0 returns at once.
    auto until = std::chrono::steady_clock::now() + kWait;
    while (process_->Count(text) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::size_t Count(const std::string& text) const { return process_->Count(text); }
  std::string Output() const { return process_->Output(); }
  // Signal 0 only waits for the end.
  int Stop(int sig = SIGTERM) { return process_->Stop(sig); }
  int Pid() const { return process_->Pid(); }

  // The data of the last event of that name the probe saw from the page.
  nlohmann::json Event(const std::string& name) const {
    // Naming the sender leaves out events that the back end emitted itself. Later matches
    // overwrite earlier ones, so the last one wins, and without a match the result is a JSON null.
    std::string prefix = "event " + name + " sender=main data=";
    nlohmann::json found;
    for (const std::string& line : lines(Output())) {
      if (line.starts_with(prefix)) found = nlohmann::json::parse(line.substr(prefix.size()));
    }
    return found;
  }
  // Waits for the page's event and returns its data.
  nlohmann::json WaitEvent(const std::string& name) const {
    // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT. After a
    // timeout the test therefore goes on with a JSON null or an older event.
    EXPECT_TRUE(Wait("event " + name + " sender=main")) << Output();
    return Event(name);
  }

  // The URLs the stand-in browser was given, in order.
  std::vector<std::string> Opened() const { return lines(ReadFile(dir_.Join("opened"))); }
  // Each URL is written by a separate process that the desktop launches, so it can arrive well
  // after the probe has handled the command. The file is read anew every 20 ms until it has n
  // lines.
  bool WaitOpened(std::size_t n) const {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (Opened().size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  const DesktopSession& desktop_;
  TempDir dir_;
  std::string fifo_;
  int fd_ = -1;
  // Declared after dir_ and so destroyed before it: the folder with the FIFO and the settings
  // outlives the process object.
  std::unique_ptr<ChildProcess> process_;
};

// Where the last of the probe's three shutdown tasks wrote, after checking
// that all three ran in the order they were registered.
std::size_t shutdownTasksRanInOrder(const std::string& out) {
  // find gives npos, the largest value, for a missing text. If task 1 or 2 is missing, its "less
  // than" check below fails by itself; a missing task 3 would pass as the largest position, so it
  // needs the check against npos.
  auto s1 = out.find("shutdown 1"), s2 = out.find("shutdown 2"), s3 = out.find("shutdown 3");
  EXPECT_NE(s3, std::string::npos) << out;
  EXPECT_LT(s1, s2);
  EXPECT_LT(s2, s3);
  return s3;
}

class Desktop : public ::testing::Test {
 protected:
  // Runs once for a suite, so its tests share one display and one bus. Tray inherits this and,
  // being a suite of its own, gets a fresh session instead of the one used by the Desktop tests.
  static void SetUpTestSuite() { session_ = new DesktopSession(); }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  std::string waitWindow(const std::string& title) const { return session_->WaitWindow(title); }
  std::vector<std::string> windows(const std::string& title, bool visibleOnly = false) const {
    return session_->Windows(title, visibleOnly);
  }
  std::string xwininfo(const std::string& id) const { return session_->WindowInfo(id); }
  static int field(const std::string& text, const std::string& name) {
    return ReportField(text, name);
  }

  // Screenshots of the window into the test's artifacts until ready() holds
  // (or 10 s pass); returns the file.
  template <class Ready>
  std::string screenshot(const std::string& id, const std::string& name, Ready ready) const {
    std::filesystem::create_directories(ARTIFACT_DIR);
    std::string file = std::string(ARTIFACT_DIR) + "/" + name;
    auto until = std::chrono::steady_clock::now() + 10s;
    // Takes at least one picture, and each new one replaces the last. The file is returned even
    // when ready never held, so callers check the pixels again to get a proper failure message.
    do {
      EXPECT_TRUE(session_->Screenshot(id, file));
    } while (!ready(file) && std::chrono::steady_clock::now() < until);
    return file;
  }
  std::string pixel(const std::string& file, int x, int y) const {
    return session_->Pixel(file, x, y);
  }

  static inline DesktopSession* session_ = nullptr;
};

TEST_F(Desktop, WindowHasItsSizePlaceDecorationAndBackground) {
  Probe probe(*session_, {"--width", "350", "--height", "650", "--min-width", "300", "--min-height",
                          "500", "--frameless"});
  nlohmann::json loaded = probe.WaitEvent("page-loaded");
  EXPECT_EQ(loaded["href"], "loomview://app/");
  EXPECT_EQ(loaded["hasRuntime"], true);
  EXPECT_EQ(loaded["handlerVisible"], false) << "the page's own world reaches the native handler";
  EXPECT_EQ(loaded["inlineRan"], false) << "the content security policy allows inline script";

  std::string id = waitWindow("Loomview Probe");
  ASSERT_NE(id, "") << probe.Output();
  std::string info = xwininfo(id);
  EXPECT_EQ(field(info, "Width"), 350) << info;
  EXPECT_EQ(field(info, "Height"), 650) << info;
  // A window of 350 by 650 centred on the 1280 by 800 screen has its corner at 465, 75.
  EXPECT_EQ(field(info, "Absolute upper-left X"), (1280 - 350) / 2) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y"), (800 - 650) / 2) << info;

  std::string props =
      session_->Run({"/usr/bin/xprop", "-id", id, "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS"}).out;
  EXPECT_NE(props.find("program specified minimum size: 300 by 500"), std::string::npos) << props;
  // flags 0x2 (decorations given), decorations 0.
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos)
      << props;

  // The window is mapped at the page's load; its first frame follows shortly.
  std::string shot = screenshot(
      id, "window.png", [&](const std::string& file) { return pixel(file, 175, 30) == "FF0000"; });
  EXPECT_EQ(pixel(shot, 175, 30), "FF0000") << "the page's bar is not painted; see " << shot;
  // The same colour as BackgroundColour in the probe, 0x1B 0x26 0x36, checked below the bar and 10
  // pixels from the bottom right corner.
  EXPECT_EQ(pixel(shot, 175, 400), "1B2636") << "see " << shot;
  EXPECT_EQ(pixel(shot, 340, 640), "1B2636") << "see " << shot;
}

TEST_F(Desktop, PageCallsResolveOrRejectWithTheErrorText) {
  struct Case {
    std::string action;
    std::string error;   // empty: resolves
    std::string record;  // an error record that must come with it
  };
  const std::vector<Case> cases{
      {"echo", "", ""},
      {"fail", "echo failed on purpose", ""},
      {"throw", "panic in Echo.Throw: echo threw on purpose",
       "record ERROR panic in call Echo.Throw panic=echo threw on purpose stacktrace="},
      {"unknown", "unknown operation Nope.Missing",
       "record ERROR call of an unknown operation window=main call=Nope.Missing"},
      {"unknown-op", "unknown operation Echo.Missing",
       "record ERROR call of an unknown operation window=main call=Echo.Missing"},
  };
  Probe probe(*session_, {});
  probe.WaitEvent("page-loaded");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.action);
    probe.Send("do " + c.action);
    if (c.error.empty()) {
      ASSERT_TRUE(probe.WaitCount("event call-result", 1)) << probe.Output();
      nlohmann::json result = probe.Event("call-result");
      EXPECT_EQ(result["action"], c.action);
      EXPECT_EQ(result["result"], nlohmann::json::parse(R"({"echoed":["hi",42,{"list":[1,2]}]})"));
      continue;
    }
    // The index serves as the expected count: case 0 is the one that resolves, so case i brings
    // the i-th rejection. Moving or adding a resolving case would break this.
    ASSERT_TRUE(probe.WaitCount("event call-rejected", i)) << probe.Output();
    nlohmann::json rejected = probe.Event("call-rejected");
    EXPECT_EQ(rejected["action"], c.action);
    EXPECT_EQ(rejected["error"], c.error);
    // The page gets the error as a plain string and not as an error object.
    EXPECT_EQ(rejected["type"], "string");
    if (!c.record.empty()) {
      EXPECT_TRUE(probe.Wait(c.record)) << probe.Output();
    }
  }
  // The crash in one call took nothing else down.
  EXPECT_EQ(probe.Count("echo called [\"hi\",42,{\"list\":[1,2]}]"), 1u);
  probe.Send("do echo");
  EXPECT_TRUE(probe.WaitCount("event call-result", 2)) << probe.Output();
}

TEST_F(Desktop, EventsReachPagesAndBackEndListeners) {
  Probe probe(*session_, {});
  probe.WaitEvent("page-loaded");

  probe.Send(R"(emit ping {"n":1})");
  // The back end hears its own event, without a sender; the page answers.
  EXPECT_TRUE(probe.Wait(R"(event ping sender= data={"n":1})")) << probe.Output();
  EXPECT_TRUE(probe.Wait(R"(event pong-a sender=main data={"n":1})")) << probe.Output();
  EXPECT_TRUE(probe.Wait(R"(event pong-b sender=main data={"n":1})")) << probe.Output();

  // The function events.on returned ends one listener; events.off all of them.
  probe.Send("do off-b");
  probe.Send(R"(emit ping {"n":2})");
  probe.Send("do off-ping");
  probe.Send(R"(emit ping {"n":3})");
  probe.Send("do marker");
  // The marker is sent last, so its arrival shows that the page has handled the commands before
  // it. Listener a heard n=1 and n=2, b only n=1, and neither heard n=3, which gives a=2 and b=1.
  nlohmann::json seen = probe.WaitEvent("marker");
  EXPECT_EQ(seen, nlohmann::json::parse(R"({"a":2,"b":1})")) << probe.Output();
  EXPECT_TRUE(probe.Wait(R"(event pong-a sender=main data={"n":2})")) << probe.Output();
  EXPECT_EQ(probe.Count("event pong-b"), 1u);
}

TEST_F(Desktop, HideShowAndCloseRecreateTheWindow) {
  Probe probe(*session_, {});
  probe.WaitEvent("page-loaded");
  ASSERT_NE(waitWindow("Loomview Probe"), "");
  auto visible = [&](const std::string& expected) {
    // IsVisible follows the X server's map, which lags the request a little.
    auto until = std::chrono::steady_clock::now() + kWait;
    // The same answer may have been printed earlier in the test, so only one beyond the present
    // count is taken as the reply to the question sent below.
    std::size_t before = probe.Count("visible " + expected);
    while (std::chrono::steady_clock::now() < until) {
      probe.Send("visible");
      if (probe.WaitCount("visible " + expected, before + 1)) return true;
    }
    return false;
  };
  EXPECT_TRUE(visible("true"));

  probe.Send("hide");
  EXPECT_TRUE(visible("false"));
  EXPECT_TRUE(windows("Loomview Probe", true).empty());
  EXPECT_EQ(windows("Loomview Probe").size(), 1u) << "hiding must keep the window";

  probe.Send("show");
  EXPECT_TRUE(visible("true"));
  EXPECT_NE(waitWindow("Loomview Probe"), "");
  EXPECT_EQ(probe.Count("event page-loaded"), 1u) << "showing again must keep the page";

  probe.Send("close");
  EXPECT_TRUE(visible("false"));
  EXPECT_TRUE(windows("Loomview Probe").empty()) << "the native window must be gone";
  EXPECT_EQ(probe.Count("run returned"), 0u) << "the application keeps running";

  probe.Send("show");
  // Close destroyed the page along with the native window, so this show has to load it again; the
  // count goes to 2, where hide and show left it at 1.
  ASSERT_TRUE(probe.WaitCount("event page-loaded", 2)) << probe.Output();
  EXPECT_EQ(probe.Event("page-loaded")["href"], "loomview://app/");
  EXPECT_NE(waitWindow("Loomview Probe"), "");
  EXPECT_TRUE(visible("true"));
  // The fresh page works like the first.
  probe.Send("do echo");
  EXPECT_TRUE(probe.Wait("event call-result")) << probe.Output();
}

TEST_F(Desktop, HiddenWindowWaitsForShow) {
  Probe probe(*session_, {"--hidden"});
  probe.WaitEvent("page-loaded");
  probe.Send("do marker");
  probe.WaitEvent("marker");
  // Checked only after the page has answered a command, so a window wrongly shown on page load
  // would have had time to appear.
  EXPECT_TRUE(windows("Loomview Probe", true).empty());
  probe.Send("show");
  EXPECT_NE(waitWindow("Loomview Probe"), "");
}

TEST_F(Desktop, ClosingTheLastWindowQuitsWhenAsked) {
  Probe probe(*session_, {"--quit-on-last-close"});
  probe.WaitEvent("page-loaded");
  probe.Send("close");
  ASSERT_TRUE(probe.Wait("run returned ok")) << probe.Output();
  std::string out = probe.Output();
  std::size_t s3 = shutdownTasksRanInOrder(out);
  EXPECT_LT(s3, out.find("run returned ok"));
  EXPECT_EQ(probe.Stop(0), 0) << probe.Output();
}

TEST_F(Desktop, QuitRunsShutdownTasksInOrderThenEndsRun) {
  Probe probe(*session_, {});
  probe.WaitEvent("page-loaded");
  probe.Send("quit");
  ASSERT_TRUE(probe.Wait("run returned ok")) << probe.Output();
  std::string out = probe.Output();
  std::size_t s3 = shutdownTasksRanInOrder(out);
  // Quit waits for the sequence: its caller goes on only after the tasks ran.
  EXPECT_TRUE(probe.Wait("quit returned")) << out;
  // Reads the output afresh: out was taken at "run returned ok", when "quit returned" from the
  // command thread may not have been printed yet.
  EXPECT_LT(s3, probe.Output().find("quit returned"));
  EXPECT_EQ(probe.Stop(0), 0) << probe.Output();
  EXPECT_TRUE(windows("Loomview Probe").empty());
}

TEST_F(Desktop, NavigationAwayGoesToTheBrowser) {
  Probe probe(*session_, {});
  probe.WaitEvent("page-loaded");

  probe.Send("do navigate");
  ASSERT_TRUE(probe.WaitOpened(1)) << probe.Output();
  EXPECT_EQ(probe.Opened()[0], "http://127.0.0.1:8/away");
  probe.Send("do new-window");
  ASSERT_TRUE(probe.WaitOpened(2)) << probe.Output();
  EXPECT_EQ(probe.Opened()[1], "http://127.0.0.1:8/new-window");
  probe.Send("do open-mailto");
  ASSERT_TRUE(probe.WaitOpened(3)) << probe.Output();
  EXPECT_EQ(probe.Opened()[2], "mailto:probe@example.invalid");

  // The page stayed where it was and still works.
  probe.Send("do echo");
  EXPECT_TRUE(probe.Wait("event call-result")) << probe.Output();
  EXPECT_EQ(probe.Count("event page-loaded"), 1u);
  EXPECT_EQ(windows("Loomview Probe").size(), 1u) << "no second window";
}

TEST_F(Desktop, OpenUrlDropsOtherSchemes) {
  Probe probe(*session_, {});
  probe.WaitEvent("page-loaded");
  probe.Send("do open-file");
  EXPECT_TRUE(
      probe.Wait("record WARN URL not opened: only http, https and mailto go to the "
                 "desktop url=file:///etc/hostname"))
      << probe.Output();
  probe.Send("openurl javascript:alert(1)");
  EXPECT_TRUE(probe.Wait("openurl error URL not opened: scheme not allowed: javascript:alert(1)"))
      << probe.Output();
  EXPECT_TRUE(
      probe.Wait("record WARN URL not opened: only http, https and mailto go to the "
                 "desktop url=javascript:alert(1)"))
      << probe.Output();
  probe.Send("openurl https://127.0.0.1:8/ok");
  ASSERT_TRUE(probe.Wait("openurl ok")) << probe.Output();
  ASSERT_TRUE(probe.WaitOpened(1));
  // The allowed URL goes last and must be the only entry. That shows that neither the file URL
  // from the page nor the javascript one from the back end was handed to the desktop.
  EXPECT_EQ(probe.Opened(), std::vector<std::string>{"https://127.0.0.1:8/ok"});
}

TEST_F(Desktop, AssetRequestsAreDebugRecords) {
  Probe probe(*session_, {});
  probe.WaitEvent("page-loaded");
  for (const char* path : {"/", "/style.css", "/app.js"}) {
    // The "asset." before each key comes from the handler's group prefix. The text stops at the
    // duration's equals sign because the value changes from run to run.
    EXPECT_TRUE(probe.Wait(std::string("record DEBUG asset request asset.method=GET asset.path=") +
                           path + " asset.status=200 asset.duration="))
        << path << "\n"
        << probe.Output();
  }
}

TEST_F(Desktop, DragRegionMovesTheWindowButAPlainClickReachesTheControl) {
  Probe probe(*session_, {"--width", "350", "--height", "650", "--frameless"});
  probe.WaitEvent("page-loaded");
  std::string id = waitWindow("Loomview Probe");
  ASSERT_NE(id, "");
  // The position before any input. Both the click and the drag are aimed from it, and the later
  // checks compare with it, so it must not be read again in between.
  int x = field(xwininfo(id), "Absolute upper-left X"),
      y = field(xwininfo(id), "Absolute upper-left Y");

  // The button inside the bar: pressed and released in place, it is clicked.
  auto at = [&](int dx, int dy) {
    return std::vector<std::string>{std::to_string(x + dx), std::to_string(y + dy)};
  };
  auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return session_->Run(args).exitCode;
  };
  auto button = at(117, 19);
  ASSERT_TRUE(probe.Wait("event page-loaded"));
  EXPECT_EQ(xdotool({"mousemove", "--sync", button[0], button[1], "click", "1"}), 0);
  EXPECT_TRUE(probe.Wait("event clicked")) << probe.Output();
  EXPECT_EQ(field(xwininfo(id), "Absolute upper-left X"), x) << "a click moved the window";

  // Pressed on the bar and moved, the window follows.
  auto start = at(300, 30);
  // One xdotool call does the whole drag, so the button stays down between the steps. The pointer
  // moves in two parts, 20,10 and then 40,30, with pauses for the move to begin and follow. The
  // checks below ask only for a shift, not for the full 60,40.
  EXPECT_EQ(xdotool({"mousemove", "--sync",    start[0],
                     start[1],    "mousedown", "1",
                     "sleep",     "0.3",       "mousemove_relative",
                     "--sync",    "20",        "10",
                     "sleep",     "0.2",       "mousemove_relative",
                     "--sync",    "40",        "30",
                     "sleep",     "0.2",       "mouseup",
                     "1"}),
            0);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (field(xwininfo(id), "Absolute upper-left X") == x &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  std::string info = xwininfo(id);
  EXPECT_GT(field(info, "Absolute upper-left X"), x) << info << probe.Output();
  EXPECT_GT(field(info, "Absolute upper-left Y"), y) << info;
}

TEST_F(Desktop, FramelessWindowResizesFromItsEdge) {
  Probe probe(*session_, {"--width", "350", "--height", "650", "--frameless"});
  probe.WaitEvent("page-loaded");
  std::string id = waitWindow("Loomview Probe");
  ASSERT_NE(id, "");
  std::string info = xwininfo(id);
  int x = field(info, "Absolute upper-left X"), y = field(info, "Absolute upper-left Y");
  // Three pixels inside the bottom right corner of the 350 by 650 window: 350 - 3 = 347 and 650 -
  // 3 = 647. The press must land on the resize edge; the drag then adds up to 50 to the right and
  // 30 down.
  std::string cx = std::to_string(x + 347), cy = std::to_string(y + 647);
  EXPECT_EQ(session_
                ->Run({"/usr/bin/xdotool",
                       "mousemove",
                       "--sync",
                       cx,
                       cy,
                       "mousedown",
                       "1",
                       "sleep",
                       "0.2",
                       "mousemove_relative",
                       "--sync",
                       "30",
                       "20",
                       "sleep",
                       "0.2",
                       "mousemove_relative",
                       "--sync",
                       "20",
                       "10",
                       "sleep",
                       "0.2",
                       "mouseup",
                       "1"})
                .exitCode,
            0);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (field(xwininfo(id), "Width") == 350 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  info = xwininfo(id);
  EXPECT_GT(field(info, "Width"), 350) << info;
  EXPECT_GT(field(info, "Height"), 650) << info;
  // Dragging this corner must leave the opposite one in place.
  EXPECT_EQ(field(info, "Absolute upper-left X"), x) << "resizing moved the window";
}

// ---- The tray, seen over the session bus ------------------------------------

class Tray : public Desktop {
 protected:
  // Made anew for each test. SetUpTestSuite has run by then, so session_ can be dereferenced here.
  TrayBus tray{*session_};
};

TEST_F(Tray, AppearsWithItsMenuAndItsClicksRunActions) {
  Probe probe(*session_, {});
  probe.WaitEvent("page-loaded");
  auto found = tray.Items(1);
  ASSERT_EQ(found.size(), 1u) << probe.Output();
  const TrayBus::Item& item = found[0];
  EXPECT_EQ(tray.Property(item, "Status"), "Active");
  EXPECT_EQ(tray.Property(item, "Title"), "Loomview Probe");
  EXPECT_EQ(tray.Property(item, "XAyatanaLabel"), "Probe");
  // Read while the item is still on the bus; after the quit below, the path could no longer be
  // asked for.
  std::string iconDir = tray.Property(item, "IconThemePath");
  EXPECT_EQ(tray.IconBytes(item), ReadFile(PROBE_ICONS_DIR "/light.png"));

  std::string layout = tray.MenuLayout(item);
  std::string open = tray.MenuEntryId(item, "Open"), quit = tray.MenuEntryId(item, "Quit");
  ASSERT_NE(open, "") << layout;
  ASSERT_NE(quit, "") << layout;
  EXPECT_NE(layout.find("'type': <'separator'>"), std::string::npos) << layout;
  EXPECT_LT(layout.find("'Open'"), layout.find("'separator'"));
  EXPECT_LT(layout.find("'separator'"), layout.find("'Quit'"));

  tray.Click(item, open);
  EXPECT_TRUE(probe.Wait("menu Open")) << probe.Output();
  // The menu's Quit ends the application, and the tray with it.
  tray.Click(item, quit);
  EXPECT_TRUE(probe.Wait("menu Quit")) << probe.Output();
  EXPECT_TRUE(probe.Wait("run returned ok")) << probe.Output();
  EXPECT_EQ(probe.Stop(0), 0) << probe.Output();
  EXPECT_FALSE(std::filesystem::exists(iconDir)) << "the icon folder is left behind";
  EXPECT_TRUE(tray.Items(0).empty());
}

// Before, a change of the images was posted to the UI thread and the caller
// went on: the tray could still show the old image, light and dark apart.
TEST_F(Tray, ChangingTheImagesWaitsUntilTheTrayShowsThem) {
  Probe probe(*session_, {});
  probe.WaitEvent("page-loaded");
  auto found = tray.Items(1);
  ASSERT_EQ(found.size(), 1u) << probe.Output();
  // Makes sure that the tray starts with the other image, as the last check would otherwise pass
  // without any change.
  ASSERT_EQ(tray.IconBytes(found[0]), ReadFile(PROBE_ICONS_DIR "/light.png"));
  probe.Send("swap-icons");
  ASSERT_TRUE(probe.Wait("icons swapped")) << probe.Output();
  // The UI thread was busy when the call was made: it came back only after.
  const std::string out = probe.Output();
  EXPECT_LT(out.find("ui thread free"), out.find("icons swapped")) << out;
  // Read without waiting or retrying: once the call has returned, the tray must already show the
  // new image.
  EXPECT_EQ(tray.IconBytes(found[0]), ReadFile(PROBE_ICONS_DIR "/dark.png"));
}

TEST_F(Tray, ShowsTheDarkIconWhenTheDesktopPrefersDark) {
  Probe probe(*session_, {}, "[Settings]\ngtk-application-prefer-dark-theme=1\n");
  probe.WaitEvent("page-loaded");
  auto found = tray.Items(1);
  ASSERT_EQ(found.size(), 1u) << probe.Output();
  EXPECT_EQ(tray.IconBytes(found[0]), ReadFile(PROBE_ICONS_DIR "/dark.png"));
}

// The desktop's notification service gets the texts, the program's name and
// the tray's image; without one the failure is a record, nothing more.
TEST_F(Tray, NotificationsGoToTheDesktopsNotificationService) {
  Probe probe(*session_, {});
  probe.WaitEvent("page-loaded");
  ASSERT_EQ(tray.Items(1).size(), 1u) << probe.Output();
  // No service has been started in this session yet, so the call must fail. The application has to
  // survive that, as the same probe sends the next notification.
  probe.Send("notify nobody listens|yet");
  EXPECT_TRUE(probe.Wait("record ERROR notification not shown")) << probe.Output();

  // Started with the session's environment, so that it joins the same bus as the probe. Waiting
  // for "ready" keeps the second notification from being sent before the service can take it.
  ChildProcess service({NOTIFICATION_SERVICE}, session_->Env());
  ASSERT_TRUE(service.WaitForOutput("ready", kWait)) << service.Output();
  probe.Send("notify محافظت تاورین قطع شد|دوباره وصل شوید.");
  // The newline is part of the text waited for: it shows that the whole line has arrived, so
  // back() below does not get half of it. The Persian text also checks that UTF-8 comes through
  // unchanged.
  ASSERT_TRUE(service.WaitForOutput("body=دوباره وصل شوید.\n", kWait)) << service.Output();
  const std::string line = lines(service.Output()).back();
  EXPECT_TRUE(line.starts_with("notify id=1 app=Loomview Probe icon=/")) << line;
  EXPECT_NE(line.find(" summary=محافظت تاورین قطع شد body="), std::string::npos) << line;
  // The icon is the image the tray shows.
  const std::string icon =
      line.substr(line.find("icon=") + 5, line.find(" summary=") - line.find("icon=") - 5);
  // The path was cut from between "icon=" and " summary=": the 5 added and subtracted above is the
  // length of "icon=". The contents are compared because the path itself is not known beforehand.
  EXPECT_EQ(ReadFile(icon), ReadFile(PROBE_ICONS_DIR "/light.png"));
  EXPECT_TRUE(probe.Wait("record DEBUG notification shown id=1")) << probe.Output();
}

}  // namespace
}  // namespace tavrin::test
