// The client itself on a private desktop: the real program with its window,
// tray and page, the stand-in agent and the stand-in service, driven as a user
// drives it (clicks on the page, the tray's menu, signals).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/child_process.h"
#include "support/desktop_session.h"
#include "support/dev_service.h"
#include "support/temp_dir.h"
#include "support/tray_bus.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;
constexpr const char* kTitle = "Tavrin Desktop";
// The window's place on the 1280×800 display: centred.
constexpr int kX = (1280 - 350) / 2, kY = (800 - 650) / 2;

std::string uiFile(const std::string& name) {
  return ReadFile(std::string(TAVRIN_UI_DIR) + "/" + name);
}

class Shell : public testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new DesktopSession(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  Shell() {
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{DEVAGENT_BINARY},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir_.Path()}});
    if (!agent_->WaitForOutput("listening ", kWait)) ADD_FAILURE() << agent_->Output();
    start();
  }
  // Starts the program again, under a desktop that prefers dark.
  void restartDark() {
    app_->Stop();
    std::filesystem::create_directories(dir_.Join("config/gtk-3.0"));
    std::ofstream(dir_.Join("config/gtk-3.0/settings.ini"))
        << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
    start();
  }
  // The program, with its own home, runtime and data folders.
  void start() {
    std::map<std::string, std::string> env = desktop_->Env();
    env["XDG_RUNTIME_DIR"] = dir_.Path();
    env["HOME"] = dir_.Path();
    env["XDG_CONFIG_HOME"] = dir_.Join("config");
    env["XDG_DATA_HOME"] = dir_.Join("data");
    env["XDG_CACHE_HOME"] = dir_.Join("cache");
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{TAVRIN_BINARY, "--dev"}, env);
  }
  ~Shell() override {
    if (app_) app_->Stop();
  }

  // The window once its page has loaded.
  std::string window() const {
    EXPECT_TRUE(app_->WaitForOutput("msg=\"page loaded\"", kWait)) << app_->Output();
    return desktop_->WaitWindow(kTitle);
  }
  TrayBus::Item trayItem() const {
    auto items = tray_.Items(1);
    if (items.size() != 1) {
      ADD_FAILURE() << "no tray item\n" << app_->Output();
      return {};
    }
    return items[0];
  }
  // Waits until the tray shows the embedded image of that name.
  bool trayShows(const TrayBus::Item& item, const std::string& image) const {
    const std::string want = uiFile(image);
    for (auto until = std::chrono::steady_clock::now() + kWait;;) {
      if (tray_.IconBytes(item) == want) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Waits until n windows of the program exist (only shown ones when
  // visibleOnly), or the wait runs out.
  void waitWindows(std::size_t n, bool visibleOnly) const {
    for (auto until = std::chrono::steady_clock::now() + kWait;
         desktop_->Windows(kTitle, visibleOnly).size() != n &&
         std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(50ms);
  }
  // A click at a point of the window's page.
  void click(int x, int y) const {
    // No --sync: it waits for a movement, and a second click at the same
    // point has none to wait for.
    auto r = desktop_->Run({"/usr/bin/xdotool", "mousemove", std::to_string(kX + x),
                            std::to_string(kY + y), "click", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  // The big round toggle: lower on the page while protection runs.
  void clickToggle(bool running = false) const { click(175, running ? 405 : 360); }
  void clickHide() const { click(18, 20); }
  std::string screenshot(const std::string& id, const std::string& name) const {
    std::filesystem::create_directories(ARTIFACT_DIR);
    std::string file = std::string(ARTIFACT_DIR) + "/" + name;
    EXPECT_TRUE(desktop_->Screenshot(id, file));
    return file;
  }

  // Waits until the page shows the running (a warm sky) or the idle picture
  // (a night sky), as a user sees it.
  bool pageShows(const std::string& id, const std::string& name, bool running) const {
    for (auto until = std::chrono::steady_clock::now() + kWait;;) {
      std::string rgb = desktop_->Pixel(screenshot(id, name), 330, 250);
      if (rgb.size() == 6) {
        const int red = std::stoi(rgb.substr(0, 2), nullptr, 16);
        if (running ? red > 0xc0 : red < 0x40) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  static inline DesktopSession* desktop_ = nullptr;
  TempDir dir_;
  DevService service_;
  TrayBus tray_{*desktop_};
  std::unique_ptr<ChildProcess> agent_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(Shell, FirstStartShowsOneCentredWindowAndTheOffTray) {
  std::string id = window();
  ASSERT_NE(id, "");
  EXPECT_EQ(desktop_->Windows(kTitle).size(), 1u);
  std::string info = desktop_->WindowInfo(id);
  EXPECT_EQ(ReportField(info, "Width"), 350) << info;
  EXPECT_EQ(ReportField(info, "Height"), 650) << info;
  EXPECT_EQ(ReportField(info, "Absolute upper-left X"), kX) << info;
  EXPECT_EQ(ReportField(info, "Absolute upper-left Y"), kY) << info;
  std::string hints = desktop_->Run({"/usr/bin/xprop", "-id", id, "WM_NORMAL_HINTS"}).out;
  EXPECT_NE(hints.find("program specified minimum size: 350 by 400"), std::string::npos) << hints;
  EXPECT_TRUE(pageShows(id, "first-start.png", false));

  TrayBus::Item item = trayItem();
  EXPECT_EQ(tray_.Property(item, "XAyatanaLabel"), "Tavrin");
  EXPECT_TRUE(trayShows(item, "assets/logoOff-vRh5y0YK.png"));
  std::string layout = tray_.MenuLayout(item);
  std::size_t show = layout.find("'نمایش پنجره'"), separator = layout.find("'separator'"),
              quit = layout.find("'خروج'");
  ASSERT_NE(show, std::string::npos) << layout;
  ASSERT_NE(quit, std::string::npos) << layout;
  EXPECT_LT(show, separator);
  EXPECT_LT(separator, quit);
  // The framework's own records reach the log through the bridge.
  EXPECT_TRUE(app_->WaitForOutput("level=debug msg=\"asset request\"", kWait));
  EXPECT_NE(app_->Output().find("level=info msg=\"application started\""), std::string::npos);
  EXPECT_NE(app_->Output().find("module=loomview"), std::string::npos);
}

TEST_F(Shell, TheToggleSwitchesProtectionAndTheTrayImage) {
  std::string id = window();
  ASSERT_NE(id, "");
  TrayBus::Item item = trayItem();
  clickToggle();
  ASSERT_TRUE(agent_->WaitForOutput("connection 1 event start", kWait)) << app_->Output();
  EXPECT_TRUE(trayShows(item, "assets/logoOn-CnohwuaP.png"));
  EXPECT_TRUE(app_->WaitForOutput("msg=\"sent event started\"", kWait));
  // The page heard "started": its logo turns to the running one.
  EXPECT_TRUE(pageShows(id, "running.png", true));
  clickToggle(true);
  EXPECT_TRUE(agent_->WaitForOutput("connection 1 ended", kWait)) << app_->Output();
  EXPECT_TRUE(trayShows(item, "assets/logoOff-vRh5y0YK.png"));
  EXPECT_TRUE(app_->WaitForOutput("msg=\"sent event stopped\"", kWait));
  EXPECT_TRUE(pageShows(id, "stopped.png", false));
}

// The state shows under a dark desktop too: the on and off images, not the
// program's icon.
TEST_F(Shell, TheTrayShowsTheStateUnderADarkDesktop) {
  restartDark();
  ASSERT_NE(window(), "");
  TrayBus::Item item = trayItem();
  EXPECT_TRUE(trayShows(item, "assets/logoOff-vRh5y0YK.png"));
  clickToggle();
  ASSERT_TRUE(agent_->WaitForOutput("connection 1 event start", kWait)) << app_->Output();
  EXPECT_TRUE(trayShows(item, "assets/logoOn-CnohwuaP.png"));
}

TEST_F(Shell, HideLeavesTheProcessAndTheTrayShowsTheSamePageAgain) {
  std::string id = window();
  ASSERT_NE(id, "");
  TrayBus::Item item = trayItem();
  clickHide();
  waitWindows(0, true);
  EXPECT_TRUE(desktop_->Windows(kTitle, true).empty()) << "the window is still shown";
  EXPECT_EQ(tray_.Items(1).size(), 1u);

  tray_.Click(item, tray_.MenuEntryId(item, "نمایش پنجره"));
  EXPECT_NE(desktop_->WaitWindow(kTitle), "");
  // The same page: it was not loaded again.
  EXPECT_EQ(app_->Count("msg=\"page loaded\""), 1u) << app_->Output();
  // And the entry hides a shown window.
  tray_.Click(item, tray_.MenuEntryId(item, "نمایش پنجره"));
  waitWindows(0, true);
  EXPECT_TRUE(desktop_->Windows(kTitle, true).empty());
}

TEST_F(Shell, AClosedWindowComesBackFreshFromTheTray) {
  std::string id = window();
  ASSERT_NE(id, "");
  TrayBus::Item item = trayItem();
  auto r = desktop_->Run({"/usr/bin/python3", WM_CLOSE_SCRIPT, id});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  waitWindows(0, false);
  EXPECT_TRUE(desktop_->Windows(kTitle).empty()) << "the window is still there";
  // The program and its tray stay.
  EXPECT_EQ(tray_.Items(1).size(), 1u);

  tray_.Click(item, tray_.MenuEntryId(item, "نمایش پنجره"));
  EXPECT_TRUE(app_->WaitForOutput("msg=\"page loaded\"", kWait));
  std::string again = desktop_->WaitWindow(kTitle);
  EXPECT_NE(again, "");
  EXPECT_NE(again, id);
  // A fresh page at "/": it loaded a second time, from the start.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       app_->Count("msg=\"page loaded\"") < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app_->Count("msg=\"page loaded\""), 2u) << app_->Output();
  EXPECT_EQ(app_->Count("asset.path=/ asset.status=200"), 2u) << app_->Output();
}

TEST_F(Shell, EachStartIsAProgramOfItsOwn) {
  ASSERT_NE(window(), "");
  ASSERT_EQ(tray_.Items(1).size(), 1u);
  auto first = std::move(app_);
  start();
  EXPECT_TRUE(app_->WaitForOutput("msg=\"page loaded\"", kWait)) << app_->Output();
  waitWindows(2, true);
  EXPECT_EQ(desktop_->Windows(kTitle, true).size(), 2u);
  EXPECT_EQ(tray_.Items(2).size(), 2u);
  EXPECT_EQ(first->Stop(), 0);
  EXPECT_EQ(tray_.Items(1).size(), 1u);
}

TEST_F(Shell, TrayQuitStopsRunningProtectionAndExitsZero) {
  ASSERT_NE(window(), "");
  TrayBus::Item item = trayItem();
  clickToggle();
  ASSERT_TRUE(agent_->WaitForOutput("connection 1 event start", kWait)) << app_->Output();
  ASSERT_TRUE(trayShows(item, "assets/logoOn-CnohwuaP.png"));
  tray_.Click(item, tray_.MenuEntryId(item, "خروج"));
  EXPECT_TRUE(agent_->WaitForOutput("connection 1 ended", kWait));
  EXPECT_EQ(app_->Stop(0), 0) << app_->Output();
  EXPECT_NE(app_->Output().find("msg=succeed at=\"FrontService.OnShutdown()\""), std::string::npos)
      << app_->Output();
  EXPECT_TRUE(tray_.Items(0).empty());
}

TEST_F(Shell, TerminationEndsTheWayTheTrayQuitDoes) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    if (!app_->Output().empty()) {
      start();  // a fresh client for the second signal
    }
    ASSERT_NE(window(), "");
    clickToggle();
    const std::string started =
        "connection " + std::to_string(sig == SIGTERM ? 1 : 2) + " event start";
    ASSERT_TRUE(agent_->WaitForOutput(started, kWait)) << app_->Output();
    EXPECT_EQ(app_->Stop(sig), 0) << app_->Output();
    EXPECT_TRUE(agent_->WaitForOutput(
        "connection " + std::to_string(sig == SIGTERM ? 1 : 2) + " ended", kWait));
    EXPECT_NE(app_->Output().find("msg=succeed"), std::string::npos) << app_->Output();
  }
}

}  // namespace
}  // namespace tavrin::test
