// Which image the tray takes: the taskbar's theme, or under high contrast
// the brightness of its background. Wine has no high-contrast themes, so the
// choice is tested here on its inputs.
#define LOOMVIEW_INSIDE
#include <gtest/gtest.h>

#include "loomview/win32/win32_backend.h"

namespace {

using loomview::win32::TaskbarIsDark;

TEST(TaskbarTheme, TheSystemsThemeOrTheHighContrastBackgroundDecides) {
  struct Case {
    const char* name;
    std::optional<DWORD> systemUsesLightTheme;
    bool highContrast;
    COLORREF background;
    bool dark;
  };
  const Case cases[] = {
      {"Windows 10's dark taskbar", DWORD{0}, false, RGB(255, 255, 255), true},
      {"Windows 11's light taskbar", DWORD{1}, false, RGB(0, 0, 0), false},
      {"no setting (before 1903)", std::nullopt, false, RGB(0, 0, 0), false},
      {"high contrast black", DWORD{1}, true, RGB(0, 0, 0), true},
      {"high contrast white", DWORD{0}, true, RGB(255, 255, 255), false},
      {"high contrast dark blue", DWORD{1}, true, RGB(0, 0, 128), true},
      {"high contrast light yellow", DWORD{0}, true, RGB(255, 255, 192), false},
      // Green counts for most of what the eye sees as bright.
      {"high contrast pure green", DWORD{0}, true, RGB(0, 255, 0), false},
      {"high contrast pure blue", DWORD{1}, true, RGB(0, 0, 255), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaskbarIsDark(c.systemUsesLightTheme, c.highContrast, c.background), c.dark)
        << c.name;
  }
}

}  // namespace
