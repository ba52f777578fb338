// The user's settings in the real program on a private desktop, with the
// stand-in agent and service and a stand-in notification service on the
// session bus: protection back on after the program's end, the desktop
// notifications, the hidden start, and the sign-in switch's entry.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/desktop_session.h"
#include "support/dev_service.h"
#include "support/temp_dir.h"
#include "support/tray_bus.h"

namespace tavrin::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kWait = 20s;
constexpr const char* kTitle = "Tavrin Desktop";
// The window's place on the 1280×800 display: centred.
constexpr int kX = (1280 - 350) / 2, kY = (800 - 650) / 2;

constexpr const char* kEnded = "summary=محافظت تاورین قطع شد body=";
constexpr const char* kRefused = "summary=محافظت تاورین روشن نشد body=";
constexpr const char* kUpdate = "summary=به روز رسانی تاورین body=";

class Settings : public testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new DesktopSession(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  Settings() {
    notifications_ = std::make_unique<ChildProcess>(std::vector<std::string>{NOTIFICATION_SERVICE},
                                                    desktop_->Env());
    if (!notifications_->WaitForOutput("ready", kWait)) ADD_FAILURE() << notifications_->Output();
    startAgent();
  }
  ~Settings() override {
    if (app_) app_->Stop();
  }

  void startAgent() {
    agent_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{DEVAGENT_BINARY},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir_.Path()}});
    if (!agent_->WaitForOutput("listening ", kWait)) ADD_FAILURE() << agent_->Output();
  }
  // The program, with its own home (and store), runtime and data folders.
  void start(std::vector<std::string> args = {}) {
    std::map<std::string, std::string> env = desktop_->Env();
    env["XDG_RUNTIME_DIR"] = dir_.Path();
    env["HOME"] = dir_.Path();
    env["XDG_CONFIG_HOME"] = dir_.Join("config");
    env["XDG_DATA_HOME"] = dir_.Join("data");
    env["XDG_CACHE_HOME"] = dir_.Join("cache");
    args.insert(args.begin(), {TAVRIN_BINARY, "--dev"});
    app_ = std::make_unique<ChildProcess>(args, env);
  }

  std::string storeFile() const { return dir_.Join(".tavrin-DataStore.json"); }
  void putStore(const json& content) const { std::ofstream(storeFile()) << content.dump(2); }
  json store() const { return json::parse(ReadFile(storeFile()), nullptr, false); }

  std::string window() const {
    EXPECT_TRUE(app_->WaitForOutput("msg=\"page loaded\"", kWait)) << app_->Output();
    return desktop_->WaitWindow(kTitle);
  }
  // The page asked whether to resume and heard no.
  bool nothingResumed() const { return app_->WaitForOutput("msg=\"nothing to resume\"", kWait); }
  void click(int x, int y) const {
    auto r = desktop_->Run({"/usr/bin/xdotool", "mousemove", std::to_string(kX + x),
                            std::to_string(kY + y), "click", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  void clickToggle(bool running = false) const { click(175, running ? 405 : 360); }
  // Waits until the page shows the running (a warm sky) or the idle picture.
  bool pageShows(const std::string& id, bool running) const {
    std::filesystem::create_directories(ARTIFACT_DIR);
    const std::string file = std::string(ARTIFACT_DIR) + "/settings-page.png";
    for (auto until = std::chrono::steady_clock::now() + kWait;;) {
      if (desktop_->Screenshot(id, file)) {
        std::string rgb = desktop_->Pixel(file, 330, 250);
        if (rgb.size() == 6) {
          const int red = std::stoi(rgb.substr(0, 2), nullptr, 16);
          if (running ? red > 0xc0 : red < 0x40) return true;
        }
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
  }
  TrayBus::Item trayItem() const {
    auto items = tray_.Items(1);
    if (items.size() != 1) {
      ADD_FAILURE() << "no tray item\n" << app_->Output();
      return {};
    }
    return items[0];
  }
  void quitFromTheTray() {
    TrayBus::Item item = trayItem();
    tray_.Click(item, tray_.MenuEntryId(item, "خروج"));
    EXPECT_EQ(app_->Stop(0), 0) << app_->Output();
  }
  std::size_t notified(const std::string& summary) const { return notifications_->Count(summary); }

  static inline DesktopSession* desktop_ = nullptr;
  TempDir dir_;
  DevService service_;
  TrayBus tray_{*desktop_};
  std::unique_ptr<ChildProcess> notifications_;
  std::unique_ptr<ChildProcess> agent_;
  std::unique_ptr<ChildProcess> app_;
};

// On at the program's end, whichever way it ended (the tray's quit, a
// crash): on again at the next start, with the mode kept, as a click would.
TEST_F(Settings, ProtectionComesBackOnAfterAQuitAndAfterACrash) {
  putStore({{"ProtectOnStart", true},
            {"LastProtection", {{"On", true}, {"IpMode", 0}, {"TavrinMode", 1}}}});
  start();
  // No click: the paid mode's servers, the stored mode's.
  ASSERT_TRUE(agent_->WaitForOutput("connection 1 event start", kWait)) << app_->Output();
  EXPECT_NE(agent_->Output().find("pro-doh.tavrin.test"), std::string::npos) << agent_->Output();
  std::string id = window();
  ASSERT_NE(id, "");
  EXPECT_TRUE(pageShows(id, true)) << "the page does not show it running";

  quitFromTheTray();
  EXPECT_TRUE(agent_->WaitForOutput("connection 1 ended", kWait));
  EXPECT_EQ(store()["LastProtection"]["On"], true) << ReadFile(storeFile());
  start();
  ASSERT_TRUE(agent_->WaitForOutput("connection 2 event start", kWait)) << app_->Output();
  // A crash (or a power cut) leaves the state it last wrote.
  ASSERT_TRUE(app_->WaitForOutput("msg=\"sent event started\"", kWait));
  app_->Kill();
  EXPECT_TRUE(agent_->WaitForOutput("connection 2 ended", kWait));
  start();
  EXPECT_TRUE(agent_->WaitForOutput("connection 3 event start", kWait)) << app_->Output();
}

TEST_F(Settings, ProtectionStaysOffWhenTheSwitchIsOffOrItWasOffAtTheEnd) {
  for (const json& content :
       {json{{"ProtectOnStart", false}, {"LastProtection", {{"On", true}, {"TavrinMode", 0}}}},
        json{{"LastProtection", {{"On", true}, {"TavrinMode", 0}}}},
        json{{"ProtectOnStart", true}, {"LastProtection", {{"On", false}}}}}) {
    SCOPED_TRACE(content.dump());
    putStore(content);
    start();
    ASSERT_NE(window(), "");
    EXPECT_TRUE(nothingResumed()) << app_->Output();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(agent_->Count("event start"), 0u) << agent_->Output();
    app_->Stop();
  }
  // The user's own stop is an end with protection off: nothing resumes.
  putStore({{"ProtectOnStart", true}});
  start();
  ASSERT_NE(window(), "");
  clickToggle();
  ASSERT_TRUE(agent_->WaitForOutput("connection 1 event start", kWait)) << app_->Output();
  ASSERT_TRUE(app_->WaitForOutput("msg=\"sent event started\"", kWait));
  clickToggle(true);
  ASSERT_TRUE(agent_->WaitForOutput("connection 1 ended", kWait));
  ASSERT_TRUE(app_->WaitForOutput("msg=\"sent event stopped\"", kWait));
  quitFromTheTray();
  EXPECT_EQ(store()["LastProtection"]["On"], false) << ReadFile(storeFile());
  start();
  ASSERT_NE(window(), "");
  EXPECT_TRUE(nothingResumed()) << app_->Output();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(agent_->Count("event start"), 1u) << agent_->Output();
}

// A resumed start that the agent refuses behaves as a refused click: the
// page turns to its error state and the user may start again.
TEST_F(Settings, AResumedStartWithoutAnAgentFailsAsAClickDoes) {
  agent_->Stop();
  putStore({{"ProtectOnStart", true}, {"LastProtection", {{"On", true}, {"TavrinMode", 0}}}});
  start();
  std::string id = window();
  ASSERT_NE(id, "");
  EXPECT_TRUE(app_->WaitForOutput("msg=\"error starting tvrnService\"", kWait)) << app_->Output();
  EXPECT_TRUE(pageShows(id, false));
  startAgent();
  clickToggle();
  EXPECT_TRUE(agent_->WaitForOutput("connection 1 event start", kWait)) << app_->Output();
}

TEST_F(Settings, NotificationsTellOfEndingsTheUserDidNotAskFor) {
  putStore({{"ShowNotifications", true}});
  start();
  ASSERT_NE(window(), "");
  clickToggle();
  ASSERT_TRUE(agent_->WaitForOutput("connection 1 event start", kWait)) << app_->Output();
  ASSERT_TRUE(app_->WaitForOutput("msg=\"sent event started\"", kWait));
  // The agent goes away.
  agent_->Kill();
  EXPECT_TRUE(notifications_->WaitForOutput(kEnded, kWait)) << app_->Output();
  const std::string line = notifications_->Output();
  EXPECT_NE(line.find("app=Tavrin Desktop icon=/"), std::string::npos) << line;
  // No agent: the start is refused.
  ASSERT_TRUE(app_->WaitForOutput("msg=\"sent event error\"", kWait));
  clickToggle();
  EXPECT_TRUE(notifications_->WaitForOutput(kRefused, kWait)) << app_->Output();

  // The user's own start and stop tell nothing.
  startAgent();
  clickToggle();
  ASSERT_TRUE(agent_->WaitForOutput("connection 1 event start", kWait)) << app_->Output();
  ASSERT_TRUE(app_->WaitForOutput("msg=\"sent event started\"", kWait));
  clickToggle(true);
  ASSERT_TRUE(agent_->WaitForOutput("connection 1 ended", kWait));
  quitFromTheTray();
  EXPECT_EQ(notified("notify id="), 2u) << notifications_->Output();
}

TEST_F(Settings, NoNotificationWhenTheSwitchIsOff) {
  start();
  ASSERT_NE(window(), "");
  clickToggle();
  ASSERT_TRUE(agent_->WaitForOutput("connection 1 event start", kWait)) << app_->Output();
  ASSERT_TRUE(app_->WaitForOutput("msg=\"sent event started\"", kWait));
  agent_->Kill();
  ASSERT_TRUE(app_->WaitForOutput("msg=\"error starting tvrnService\"", kWait)) << app_->Output();
  quitFromTheTray();
  EXPECT_EQ(notified("notify id="), 0u) << notifications_->Output();
}

TEST_F(Settings, ARequiredUpdateIsToldOnceTheRemoteConfigurationHasLoaded) {
  json doc = json::parse(
      R"({"current_version": "1.2.0", "min_version": "1.2.0", "free_dns": ["https://a/dns-query"],
          "free_dns_udp": ["127.0.0.2:53"]})");
  service_.Set("client.json", doc.dump());
  putStore({{"ShowNotifications", true}});
  start();
  EXPECT_TRUE(notifications_->WaitForOutput(kUpdate, kWait)) << app_->Output();
  EXPECT_NE(notifications_->Output().find("نسخه جدید برای تاورین منتشر شده است!"),
            std::string::npos)
      << notifications_->Output();
}

// The sign-in entry's start: the tray only, the page loaded behind it.
TEST_F(Settings, AHiddenStartShowsOnlyTheTrayUntilAskedForTheWindow) {
  start({"--hidden"});
  TrayBus::Item item = trayItem();
  ASSERT_TRUE(app_->WaitForOutput("msg=\"page loaded\"", kWait)) << app_->Output();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(desktop_->Windows(kTitle, true).empty()) << "the window is shown";
  tray_.Click(item, tray_.MenuEntryId(item, "نمایش پنجره"));
  EXPECT_NE(desktop_->WaitWindow(kTitle), "");
  // The same page: it was not loaded again.
  EXPECT_EQ(app_->Count("msg=\"page loaded\""), 1u) << app_->Output();
}

// The pixels of a box of a screenshot that `match` takes.
template <class Match>
int pixels(const DesktopSession& desktop, const std::string& file, int x0, int y0, int x1, int y1,
           Match match) {
  std::string rgb = desktop
                        .Run({"/usr/bin/convert", file, "-crop",
                              std::to_string(x1 - x0) + "x" + std::to_string(y1 - y0) + "+" +
                                  std::to_string(x0) + "+" + std::to_string(y0),
                              "-depth", "8", "rgb:-"})
                        .out;
  int n = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    auto r = static_cast<unsigned char>(rgb[i]), g = static_cast<unsigned char>(rgb[i + 1]),
         b = static_cast<unsigned char>(rgb[i + 2]);
    n += match(r, g, b);
  }
  return n;
}

// The orange of a switch that is on; the light grey of one that is off.
bool orange(int r, int g, int b) {
  return r > 0xc0 && g > 0x50 && g < 0x80 && b > 0x20 && b < 0x50;
}
bool lightGrey(int r, int g, int b) {
  return std::abs(r - 229) < 8 && std::abs(g - 231) < 8 && std::abs(b - 235) < 8;
}

// The switch makes this program's autostart entry, and reads it: an entry
// removed by hand shows off at the page's next opening.
TEST_F(Settings, TheSignInSwitchMakesTheEntryAndShowsItsRemovalByHand) {
  start();
  std::string id = window();
  ASSERT_NE(id, "");
  ASSERT_TRUE(pageShows(id, false));
  // Through the panel, once it is open (its #303030 on the right).
  auto openSettings = [&](int itemY) {
    click(322, 20);
    std::filesystem::create_directories(ARTIFACT_DIR);
    const std::string file = std::string(ARTIFACT_DIR) + "/panel.png";
    for (auto until = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < until;) {
      if (desktop_->Screenshot(id, file) && desktop_->Pixel(file, 200, 400) == "303030") break;
      std::this_thread::sleep_for(100ms);
    }
    click(318, itemY);
  };
  // The sign-in switch's track, the second row's.
  constexpr int kX0 = 14, kY0 = 198, kX1 = 62, kY1 = 230;
  // Screenshots until the switch is drawn on or off; the orange pixels of the last.
  auto waitPixels = [&](const std::string& name, bool on) {
    std::filesystem::create_directories(ARTIFACT_DIR);
    const std::string file = std::string(ARTIFACT_DIR) + "/" + name;
    for (auto until = std::chrono::steady_clock::now() + kWait;;) {
      EXPECT_TRUE(desktop_->Screenshot(id, file));
      int lit = pixels(*desktop_, file, kX0, kY0, kX1, kY1, orange);
      int dim = pixels(*desktop_, file, kX0, kY0, kX1, kY1, lightGrey);
      if ((on ? lit > 150 : lit == 0 && dim > 150) || std::chrono::steady_clock::now() > until)
        return lit;
      std::this_thread::sleep_for(100ms);
    }
  };
  openSettings(192);
  ASSERT_EQ(waitPixels("sign-in-off.png", false), 0);
  click((kX0 + kX1) / 2, (kY0 + kY1) / 2);
  const std::string entry = dir_.Join("config/autostart/app.tavrin.TavrinDesktop.desktop");
  for (auto until = std::chrono::steady_clock::now() + kWait;
       !std::filesystem::exists(entry) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(entry)) << app_->Output();
  EXPECT_NE(ReadFile(entry).find("\nExec=\"" TAVRIN_BINARY "\" --hidden\n"), std::string::npos)
      << ReadFile(entry);
  EXPECT_GT(waitPixels("sign-in-on.png", true), 150);

  std::filesystem::remove(entry);
  openSettings(237);  // the About page
  std::this_thread::sleep_for(500ms);
  openSettings(192);
  EXPECT_EQ(waitPixels("sign-in-removed.png", false), 0)
      << "the switch shows an entry that is gone";
}

}  // namespace
}  // namespace tavrin::test
