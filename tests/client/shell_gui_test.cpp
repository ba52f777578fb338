// The client itself on a private desktop: the real program with its window,
// tray and page, the stand-in agent and the stand-in service, driven as a user
// drives it (clicks on the page, the tray's menu, signals).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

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

using Rgb = std::array<int, 3>;

// A screenshot's pixels, row by row, three bytes each.
struct Picture {
  int width = 0, height = 0;
  std::string rgb;

  Rgb At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
    const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * width + x);
    return {p[0], p[1], p[2]};
  }
  // How many pixels of the box [x0, x1) × [y0, y1) `match` takes.
  template <class F>
  int Count(int x0, int y0, int x1, int y1, F match) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += match(At(x, y)) ? 1 : 0;
    return n;
  }
};

bool near(const Rgb& c, const Rgb& want, int by) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(c[i] - want[i]) > by) return false;
  return true;
}
bool white(const Rgb& c) {
  return std::min({c[0], c[1], c[2]}) > 200;
}
bool green(const Rgb& c) {
  return c[1] > c[0] + 60 && c[1] > c[2] + 20;
}
bool orange(const Rgb& c) {
  return c[0] > 200 && c[1] > 100 && c[1] < 190 && c[2] < 80;
}

constexpr Rgb kDark = {0x30, 0x30, 0x30};

// The runs of columns in [x0, x1) that hold at least three white pixels
// between rows y0 and y1, as [first, end) pairs; runs fewer than `gap`
// columns apart merge, so that the letters of a word make one run.
std::vector<std::pair<int, int>> inkRuns(const Picture& p, int x0, int x1, int y0, int y1,
                                         int gap) {
  std::vector<std::pair<int, int>> runs;
  for (int x = x0; x < x1; ++x) {
    if (p.Count(x, y0, x + 1, y1, white) < 3) continue;
    if (!runs.empty() && x - runs.back().second < gap)
      runs.back().second = x + 1;
    else
      runs.push_back({x, x + 1});
  }
  return runs;
}

std::string describe(const std::vector<std::pair<int, int>>& runs) {
  std::ostringstream out;
  for (auto [first, end] : runs) out << "[" << first << ", " << end << ") ";
  return out.str();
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

  Picture readPicture(const std::string& file) const {
    Picture p;
    std::istringstream size(
        desktop_->Run({"/usr/bin/convert", file, "-format", "%w %h", "info:"}).out);
    size >> p.width >> p.height;
    p.rgb = desktop_->Run({"/usr/bin/convert", file, "-depth", "8", "rgb:-"}).out;
    if (p.rgb.size() != static_cast<std::size_t>(3 * p.width * p.height)) p = {};
    return p;
  }
  // Screenshots the window into `name` until `shows` holds for the picture,
  // or the wait runs out; the last picture is returned either way.
  template <class F>
  Picture waitPicture(const std::string& id, const std::string& name, F shows) const {
    for (auto until = std::chrono::steady_clock::now() + kWait;;) {
      Picture p = readPicture(screenshot(id, name));
      if ((p.width > 0 && shows(p)) || std::chrono::steady_clock::now() > until) return p;
      std::this_thread::sleep_for(100ms);
    }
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

// The logo word "تاورین" (55 px bold, drawn at 0.87 × 650/690) is this wide in
// the embedded Vazirmatn; in DejaVu Sans, the face this machine falls back to,
// it is 138 px, and the logo beside it moves 16 px to the right.
constexpr int kLogoWordWidth = 110;
// The white outline of logoOff, 90 px drawn at the same factor.
constexpr int kLogoInkWidth = 57;

TEST_F(Shell, TheHomePageDrawsWithTheEmbeddedFontAndPictures) {
  std::string id = window();
  ASSERT_NE(id, "");
  // The band of the logo row, between the mode card and the status pill.
  auto logoRow = [](const Picture& p) { return inkRuns(p, 40, 310, 120, 215, 8); };
  // The green cloud of "success" on the white toggle.
  auto cloud = [](const Picture& p) { return p.Count(125, 310, 225, 410, green); };
  auto settled = [&](const Picture& p) {
    auto runs = logoRow(p);
    return runs.size() == 2 && std::abs(runs[0].second - runs[0].first - kLogoWordWidth) <= 2 &&
           cloud(p) > 200;
  };
  // The font and the pictures arrive after the first paint, each in its own
  // time on a loaded machine: wait for all of them, or time out.
  Picture p = waitPicture(id, "home-font-and-pictures.png", settled);
  auto runs = logoRow(p);
  ASSERT_EQ(runs.size(), 2u) << describe(runs);
  EXPECT_NEAR(runs[0].second - runs[0].first, kLogoWordWidth, 2) << describe(runs);
  EXPECT_NEAR(runs[1].second - runs[1].first, kLogoInkWidth, 2) << describe(runs);
  EXPECT_GT(cloud(p), 200);
  // The night sky of bgOff, not the page's white.
  EXPECT_LT(p.At(330, 250)[0], 0x40);
}

// Each dark page, reached through the panel, as the window draws it.
TEST_F(Shell, ThePanelOpensEachDarkPage) {
  struct Page {
    std::string name;
    int itemY;  // the item's glyph in the open panel, 318 px from the left
    bool (*shows)(const Picture&);
  };
  const Page pages[] = {
      {"check-dns", 75,
       [](const Picture& p) {
         return near(p.At(175, 143), {0x5a, 0x59, 0x5b}, 3);
       }},
      // The white glyphs of the header's three buttons.
      {"logs", 148, [](const Picture& p) { return p.Count(40, 12, 115, 38, white) > 40; }},
      // The off switches' light-grey tracks (notifications, sign-in, resume).
      {"settings", 192,
       [](const Picture& p) {
         return p.Count(10, 140, 70, 290, [](const Rgb& c) {
           return near(c, {229, 231, 235}, 6);
         }) > 150;
       }},
      // The green and orange mark of logoOn.
      {"about", 237,
       [](const Picture& p) {
         return p.Count(120, 80, 230, 200, green) > 500 && p.Count(120, 80, 230, 200, orange) > 500;
       }},
  };
  std::string id = window();
  ASSERT_NE(id, "");
  for (const Page& page : pages) {
    SCOPED_TRACE(page.name);
    // Left of the glyph's middle: on the logs page the window's overlay
    // scroll bar takes the rightmost pixels.
    click(322, 20);
    // Open: the panel's #303030 on the right, its veil darkening the left.
    Picture open = waitPicture(id, "panel-open.png", [](const Picture& p) {
      return near(p.At(200, 400), kDark, 2) && p.At(5, 640)[0] <= 0x28;
    });
    ASSERT_TRUE(near(open.At(200, 400), kDark, 2) && open.At(5, 640)[0] <= 0x28);
    click(318, page.itemY);
    // The new page opens with its panel closed, dark from edge to edge.
    Picture shown = waitPicture(id, "page-" + page.name + ".png", [&](const Picture& p) {
      return near(p.At(5, 640), kDark, 2) && near(p.At(200, 400), kDark, 2) && page.shows(p);
    });
    EXPECT_TRUE(near(shown.At(5, 640), kDark, 2));
    EXPECT_TRUE(near(shown.At(200, 400), kDark, 2));
    EXPECT_TRUE(page.shows(shown));
  }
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

// While protection runs, the page checks every 5 s that names resolve
// through the service; the stand-in service answers healthy, so no failure
// dialog covers the toggle and the stop goes through.
TEST_F(Shell, WhileRunningThePageProbesTheServiceAndStaysHealthy) {
  std::string id = window();
  ASSERT_NE(id, "");
  clickToggle();
  ASSERT_TRUE(agent_->WaitForOutput("connection 1 event start", kWait)) << app_->Output();
  EXPECT_TRUE(pageShows(id, "probing.png", true));
  EXPECT_TRUE(service_.WaitForCount("GET / 200", 2, 20s)) << service_.Output();
  clickToggle(true);
  EXPECT_TRUE(agent_->WaitForOutput("connection 1 ended", kWait)) << app_->Output();
  EXPECT_TRUE(pageShows(id, "probed-stopped.png", false));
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
