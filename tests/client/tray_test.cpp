// Which embedded images the program hands its tray for each state: the off
// image must stay visible on a light taskbar as well as on a dark one.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "log/log.h"
#include "log/memory_writer.h"

namespace tavrin::client {
namespace {

// Records what the program asks of the tray.
struct RecordingTray : loomview::SystemTray {
  void SetLabel(const std::string&) override {}
  void SetMenu(std::shared_ptr<loomview::Menu>) override {}
  void SetIcon(std::string_view png) override { light = png; }
  void SetDarkModeIcon(std::string_view png) override { dark = png; }
  void SetIcons(std::string_view l, std::string_view d) override {
    light = l;
    dark = d;
    ++updates;
  }
  void Notify(const std::string& title, const std::string& body) override {
    notified.push_back(title + "|" + body);
  }
  std::string light, dark;
  int updates = 0;
  std::vector<std::string> notified;
};

std::string asset(std::string_view name) {
  auto bytes = loomview::ReadAsset(UIFiles(), name);
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes ? std::string(*bytes) : std::string();
}

struct TrayImages : testing::Test {
  TrayImages() { logger.SetOutputs({out}); }
  std::shared_ptr<test::MemoryWriter> out = std::make_shared<test::MemoryWriter>();
  log::Logger logger;
  std::shared_ptr<RecordingTray> native = std::make_shared<RecordingTray>();
  tray handle{native, nullptr, UIFiles(), logger};
};

TEST_F(TrayImages, OnShowsTheColouredLogoOnEveryBackground) {
  handle.setOnIcon();
  EXPECT_EQ(native->light, asset(kOnIcon));
  EXPECT_EQ(native->dark, asset(kOnIcon));
}

TEST_F(TrayImages, OffKeepsTheWhiteOutlineForADarkBackground) {
  handle.setOffIcon();
  EXPECT_EQ(native->dark, asset(kOffIcon));
#ifdef _WIN32
  // The taskbar can be light (Windows 11's default): a dark outline there.
  EXPECT_EQ(native->light, asset("dist/assets/trayOffLight.png"));
  EXPECT_NE(native->light, native->dark);
#else
  EXPECT_EQ(native->light, asset(kOffIcon));
#endif
}

TEST_F(TrayImages, AnImageThatCannotBeReadKeepsTheCurrentOnes) {
  handle.setOffIcon();
  const std::string light = native->light, dark = native->dark;
  handle.setIcons("dist/assets/none.png", kOffIcon);
  handle.setIcons(kOnIcon, "dist/assets/none.png");
  EXPECT_EQ(native->updates, 1);
  EXPECT_EQ(native->light, light);
  EXPECT_EQ(native->dark, dark);
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines)
    EXPECT_NE(line.find("msg=\"error reading systray icon\""), std::string::npos) << line;
}

}  // namespace
}  // namespace tavrin::client
