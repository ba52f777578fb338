// loomview's Windows backend on a real desktop: the probe application
// (gui_probe.cpp) in a process of its own, seen through Win32 as the user's
// desktop sees it, and read through what it prints.
//
// Under Wine (CI) there is no WebView2 runtime: the probe gets the stand-in
// library of fake_webview2.cpp, which plays the runtime's side without a
// page. On Windows with the runtime installed the page cases run the real
// page; without it they say why they were skipped.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/win32_text.h"
#include "loomview/win32/webview2.h"

namespace {

using namespace std::chrono_literals;
using tavrin::core::Narrow;
using tavrin::core::Widen;

constexpr auto kWait = 20s;
constexpr wchar_t kTitle[] = L"Loomview Probe";
constexpr COLORREF kBackground = RGB(0x1B, 0x26, 0x36);

// A file next to this test program (as copied to a Windows machine), else
// where the build put it.
std::wstring beside(const wchar_t* name, const char* built) {
  wchar_t self[MAX_PATH] = L"";
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self);
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + name;
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ? path : Widen(built);
}

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = kWait) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// An environment variable for the probes started while it lives.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

// The probe with its standard input for commands and its output collected.
class Probe {
 public:
  explicit Probe(const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    CreatePipe(&childIn, &in_, &inherit, 0);
    CreatePipe(&out_, &childOut, &inherit, 0);
    SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = L"\"" + beside(L"gui_probe.exe", GUI_PROBE) + L"\" --commands -";
    for (const std::string& a : args) line += L" \"" + Widen(a) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childOut;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
      throw std::runtime_error("the probe did not start: " + std::to_string(GetLastError()));
    }
    CloseHandle(childIn);
    CloseHandle(childOut);
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
    // Polled, not blocked on: a program the probe starts (Wine's desktop)
    // may hold the pipe open long after the probe ended.
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        DWORD ready = 0, got = 0;
        if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &ready, nullptr)) break;
        if (ready == 0) {
          if (stopping_) break;
          std::this_thread::sleep_for(10ms);
          continue;
        }
        if (!ReadFile(out_, buffer, sizeof(buffer) < ready ? sizeof(buffer) : ready, &got,
                      nullptr)) {
          break;
        }
        std::lock_guard lock(mu_);
        output_.append(buffer, got);
        changed_.notify_all();
      }
    });
  }

  // Quits the probe the way the application quits, so that it cleans up.
  ~Probe() {
    Send("quit");
    CloseHandle(in_);
    in_ = nullptr;
    if (WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 5000);
    stopping_ = true;
    reader_.join();
    CloseHandle(out_);
    CloseHandle(process_);
  }

  void Send(const std::string& command) {
    if (!in_) return;
    std::string text = command + "\n";
    DWORD wrote = 0;
    WriteFile(in_, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  }
  bool Wait(const std::string& text, std::chrono::milliseconds limit = kWait) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos; });
  }
  std::size_t Count(const std::string& text) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (std::size_t at = output_.find(text); at != std::string::npos;
         at = output_.find(text, at + text.size())) {
      ++n;
    }
    return n;
  }
  std::string Output() const {
    std::lock_guard lock(mu_);
    return output_;
  }
  // The exit code once the probe ended, or -1 after the wait.
  int ExitCode(std::chrono::milliseconds limit = kWait) const {
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }
  DWORD Pid() const { return pid_; }

  // The probe's top-level window of this class, visible or not.
  HWND Window(const wchar_t* cls) const {
    struct Search {
      DWORD pid;
      const wchar_t* cls;
      HWND found;
    } search{pid_, cls, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM data) -> BOOL {
          auto* s = reinterpret_cast<Search*>(data);
          DWORD owner = 0;
          GetWindowThreadProcessId(hwnd, &owner);
          wchar_t name[64] = L"";
          GetClassNameW(hwnd, name, 64);
          if (owner == s->pid && std::wstring(name) == s->cls) {
            s->found = hwnd;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

 private:
  HANDLE in_ = nullptr, out_ = nullptr, process_ = nullptr;
  DWORD pid_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string output_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

UINT primaryDpi() {
  HDC screen = GetDC(nullptr);
  int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

RECT workArea() {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  return info.rcWork;
}

COLORREF screenPixel(int x, int y) {
  HDC screen = GetDC(nullptr);
  COLORREF colour = GetPixel(screen, x, y);
  ReleaseDC(nullptr, screen);
  return colour;
}

std::string hex(COLORREF c) {
  char text[8];
  std::snprintf(text, sizeof(text), "%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
  return text;
}

// The texts of a dialog's controls, joined.
std::string dialogText(HWND dialog) {
  std::string all;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t text[1024] = L"";
        GetWindowTextW(child, text, 1024);
        *reinterpret_cast<std::string*>(data) += Narrow(text) + "\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

bool isWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The stand-in runtime for the probes of a case.
class WithStandInRuntime : public ::testing::Test {
 protected:
  ScopedVariable runtime_{L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                          beside(L"fake-webview2", FAKE_WEBVIEW2)};

  // Starts the probe and waits until its window shows its loaded page.
  HWND shownWindow(Probe& probe) {
    EXPECT_TRUE(probe.Wait("record DEBUG page loaded")) << probe.Output();
    HWND window = nullptr;
    EXPECT_TRUE(eventually([&] {
      window = probe.Window(L"LoomviewWindow");
      return window && IsWindowVisible(window);
    })) << probe.Output();
    return window;
  }
};

TEST_F(WithStandInRuntime, TheWindowHasItsSizePlaceStyleAndBackground) {
  Probe probe({"--width", "350", "--height", "650", "--min-width", "350", "--min-height", "400",
               "--frameless"});
  HWND window = shownWindow(probe);
  ASSERT_NE(window, nullptr);

  UINT dpi = primaryDpi();
  int width = MulDiv(350, static_cast<int>(dpi), 96),
      height = MulDiv(650, static_cast<int>(dpi), 96);
  RECT rect;
  GetWindowRect(window, &rect);
  EXPECT_EQ(rect.right - rect.left, width);
  EXPECT_EQ(rect.bottom - rect.top, height);
  RECT work = workArea();
  EXPECT_EQ(rect.left, work.left + (work.right - work.left - width) / 2);
  EXPECT_EQ(rect.top, work.top + (work.bottom - work.top - height) / 2);

  // Frameless: no caption, no border; the whole window is client area.
  LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  EXPECT_EQ(style & WS_CAPTION, 0) << std::hex << style;
  EXPECT_NE(style & WS_THICKFRAME, 0) << "the system's sizing is gone";
  RECT client;
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, width);
  EXPECT_EQ(client.bottom, height);
  wchar_t title[64] = L"";
  GetWindowTextW(window, title, 64);
  EXPECT_EQ(std::wstring(title), kTitle);

  // The edges size the window, the rest is the page's.
  auto hit = [&](int x, int y) {
    return SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(rect.left + x, rect.top + y));
  };
  EXPECT_EQ(hit(width / 2, height / 2), HTCLIENT);
  EXPECT_EQ(hit(1, height / 2), HTLEFT);
  EXPECT_EQ(hit(width - 2, height - 2), HTBOTTOMRIGHT);
  EXPECT_EQ(hit(width / 2, 1), HTTOP);

  // The background shows where no page paints.
  COLORREF colour = 0;
  eventually([&] {
    colour = screenPixel(rect.left + width / 2, rect.top + height / 2);
    return colour == kBackground;
  });
  EXPECT_EQ(hex(colour), hex(kBackground));

  // It cannot be made smaller than its minimum; larger it can.
  SetWindowPos(window, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  GetWindowRect(window, &rect);
  EXPECT_EQ(rect.right - rect.left, MulDiv(350, static_cast<int>(dpi), 96));
  EXPECT_EQ(rect.bottom - rect.top, MulDiv(400, static_cast<int>(dpi), 96));
  SetWindowPos(window, nullptr, 0, 0, width + 200, height + 100,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  GetWindowRect(window, &rect);
  EXPECT_EQ(rect.right - rect.left, width + 200);
}

TEST_F(WithStandInRuntime, TheWebViewIsSetUpForTheAppsOriginOnly) {
  Probe probe({"--frameless"});
  ASSERT_NE(shownWindow(probe), nullptr);
  std::string out = probe.Output();
  for (const char* line : {
           "webview2: web view made in a LoomviewWindow window",
           "webview2: background #1B2636FF",
           "webview2: setting dev tools off",
           "webview2: setting zoom off",
           "webview2: setting status bar off",
           "webview2: setting host objects off",
           "webview2: setting context menus on",
           "webview2: script added, own origin only, with the runtime, with the bridge",
           "webview2: requests answered for https://loomview.localhost/* context 0",
           "webview2: navigate https://loomview.localhost/",
           "webview2: served https://loomview.localhost/ 200",
           ", with its policy",
           "webview2: page messages watched",
           "webview2: new windows watched",
           // Only the version of the interfaces we declare; nothing unset is
           // handed over as an empty text.
           "Local\\Loomview Probe\\WebView2, target version '89.0.774.44', arguments (null), "
           "language (null)",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Events reach the page through the web view.
  probe.Send(R"(emit ping {"n":1})");
  EXPECT_TRUE(probe.Wait(R"(webview2: page got {"data":{"n":1},"kind":"event","name":"ping"})"))
      << probe.Output();
}

TEST_F(WithStandInRuntime, HideShowAndTheSystemsCloseMakeTheWindowAnew) {
  Probe probe({"--frameless"});
  HWND first = shownWindow(probe);
  ASSERT_NE(first, nullptr);
  probe.Send("hide");
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(first); }));
  probe.Send("show");
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(first) != FALSE; }));
  EXPECT_EQ(probe.Count("webview2: navigate"), 1u) << "showing again kept the page";

  // Closed by the system: gone, the application still running; shown again,
  // a new window loads the start page anew.
  PostMessageW(first, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([&] { return !IsWindow(first); }));
  EXPECT_TRUE(probe.Wait("webview2: web view closed"));
  probe.Send("visible");
  EXPECT_TRUE(probe.Wait("visible false")) << probe.Output();
  EXPECT_EQ(probe.Count("run returned"), 0u);
  probe.Send("show");
  EXPECT_TRUE(eventually([&] {
    return probe.Count("webview2: navigate https://loomview.localhost/") == 2;
  })) << probe.Output();
  EXPECT_TRUE(eventually([&] {
    HWND again = probe.Window(L"LoomviewWindow");
    return again && again != first && IsWindowVisible(again);
  }));
}

TEST_F(WithStandInRuntime, TheSessionsEndRunsTheQuitSequence) {
  Probe probe({});
  ASSERT_NE(shownWindow(probe), nullptr);
  HWND host = probe.Window(L"LoomviewHost");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(SendMessageW(host, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  SendMessageW(host, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  // By the time the message returned, the sequence had run, its tasks told
  // that the session ends (so they keep their waits short).
  std::string out = probe.Output();
  std::size_t s1 = out.find("shutdown 1 session ending"),
              s3 = out.find("shutdown 3 session ending");
  EXPECT_NE(s1, std::string::npos) << out;
  EXPECT_NE(s3, std::string::npos) << out;
  EXPECT_LT(s1, s3);
  EXPECT_NE(out.find("record WARN session ending"), std::string::npos) << out;
  // Windows shows why the session waits while the tasks run; Wine has no
  // such reasons, so only a real machine checks it.
  if (!isWine()) {
    EXPECT_NE(out.find("shutdown reason Loomview Probe"), std::string::npos) << out;
  }
  EXPECT_EQ(probe.ExitCode(), 0) << probe.Output();
  EXPECT_TRUE(probe.Wait("run returned ok"));
}

// The Personalize key's values, put back as they were at the end.
class ThemeSettings {
 public:
  ThemeSettings() {
    RegCreateKeyExW(HKEY_CURRENT_USER,
                    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                    nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key_, nullptr);
    for (auto& [name, value] : saved_) {
      DWORD v = 0, size = sizeof(v);
      if (RegQueryValueExW(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) ==
          ERROR_SUCCESS) {
        value = v;
      }
    }
  }
  ~ThemeSettings() {
    for (auto& [name, value] : saved_) {
      if (value) {
        Set(name, *value);
      } else {
        RegDeleteValueW(key_, name);
      }
    }
    RegCloseKey(key_);
  }
  bool Ok() const { return key_ != nullptr; }
  void Set(const wchar_t* name, DWORD value) {
    RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof(value));
  }
  // What Windows broadcasts when either theme changes.
  static void Announce() {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0,
                        reinterpret_cast<LPARAM>(L"ImmersiveColorSet"), SMTO_ABORTIFHUNG, 5000,
                        &ignored);
  }

 private:
  HKEY key_ = nullptr;
  std::pair<const wchar_t*, std::optional<DWORD>> saved_[2] = {{L"AppsUseLightTheme", {}},
                                                               {L"SystemUsesLightTheme", {}}};
};

// The tray sits on the taskbar, which follows the system's theme; the window
// and its page follow the applications' theme. Windows 10's default is a
// dark taskbar beside light applications.
TEST_F(WithStandInRuntime, TheTrayFollowsTheTaskbarsThemeAndTheWindowTheApps) {
  ThemeSettings theme;
  ASSERT_TRUE(theme.Ok());
  theme.Set(L"AppsUseLightTheme", 1);
  theme.Set(L"SystemUsesLightTheme", 0);
  Probe probe({});
  ASSERT_NE(shownWindow(probe), nullptr);
  EXPECT_TRUE(probe.Wait("record DEBUG tray image shown scheme=dark")) << probe.Output();
  EXPECT_TRUE(probe.Wait("record DEBUG theme apps=light taskbar=dark")) << probe.Output();

  // Windows 11's light default, then dark applications on a light taskbar.
  theme.Set(L"SystemUsesLightTheme", 1);
  ThemeSettings::Announce();
  EXPECT_TRUE(probe.Wait("record DEBUG tray image shown scheme=light")) << probe.Output();
  EXPECT_TRUE(probe.Wait("record DEBUG theme apps=light taskbar=light")) << probe.Output();
  theme.Set(L"AppsUseLightTheme", 0);
  ThemeSettings::Announce();
  EXPECT_TRUE(probe.Wait("record DEBUG theme apps=dark taskbar=light")) << probe.Output();
  EXPECT_EQ(probe.Count("record DEBUG tray image shown"), 2u)
      << "the applications' theme moved the tray\n"
      << probe.Output();

  // A theme change that comes as WM_THEMECHANGED alone is followed too.
  theme.Set(L"SystemUsesLightTheme", 0);
  PostMessageW(probe.Window(L"LoomviewHost"), WM_THEMECHANGED, 0, 0);
  EXPECT_TRUE(probe.Wait("record DEBUG theme apps=dark taskbar=dark")) << probe.Output();
  EXPECT_TRUE(eventually([&] {
    return probe.Count("record DEBUG tray image shown scheme=dark") == 2;
  })) << probe.Output();
}

// The browser process ends under a shown window: a new environment, the
// page again. Under a hidden one: nothing until the window is shown.
TEST_F(WithStandInRuntime, TheWebViewIsMadeAnewAfterItsBrowserProcessEnded) {
  Probe probe({});
  HWND window = shownWindow(probe);
  ASSERT_NE(window, nullptr);
  auto endBrowser = [&] {
    std::wstring name = L"Local\\fake-webview2-browser-exit-" + std::to_wstring(probe.Pid());
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr) << "the stand-in runtime has no exit event";
    SetEvent(event);
    CloseHandle(event);
  };
  const std::string made = "webview2: environment for runtime type",
                    page = "webview2: navigate https://loomview.localhost/";

  endBrowser();
  EXPECT_TRUE(probe.Wait("record WARN web view lost window=main reason=browser process exited"))
      << probe.Output();
  EXPECT_TRUE(eventually([&] { return probe.Count(page) == 2; })) << probe.Output();
  EXPECT_EQ(probe.Count(made), 2u) << probe.Output();
  EXPECT_TRUE(IsWindowVisible(window));

  probe.Send("hide");
  ASSERT_TRUE(eventually([&] { return !IsWindowVisible(window); }));
  endBrowser();
  EXPECT_TRUE(eventually([&] { return probe.Count("record WARN web view lost") == 2; }))
      << probe.Output();
  probe.Send("visible");
  EXPECT_TRUE(probe.Wait("visible false")) << probe.Output();
  EXPECT_EQ(probe.Count(made), 2u) << "made anew while nobody sees it";
  probe.Send("show");
  EXPECT_TRUE(eventually([&] { return probe.Count(page) == 3; })) << probe.Output();
  EXPECT_EQ(probe.Count(made), 3u) << probe.Output();
  EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
  EXPECT_EQ(probe.Count("record WARN web view lost"), 2u) << "each loss logged once";
}

// A web view that could not be made is tried once more from a new
// environment; a second refusal is the last.
TEST_F(WithStandInRuntime, ARefusedWebViewIsTriedOnceMoreFromANewEnvironment) {
  {
    ScopedVariable refuse(L"FAKE_WEBVIEW2_REFUSE_CONTROLLERS", L"1");
    Probe probe({});
    ASSERT_NE(shownWindow(probe), nullptr);
    std::string out = probe.Output();
    EXPECT_EQ(probe.Count("webview2: web view refused"), 1u) << out;
    EXPECT_EQ(probe.Count("webview2: environment for runtime type"), 2u) << out;
    EXPECT_EQ(probe.Count("record WARN web view lost"), 1u) << out;
    EXPECT_EQ(probe.Count("record ERROR web view not made anew"), 0u) << out;
  }
  ScopedVariable refuse(L"FAKE_WEBVIEW2_REFUSE_CONTROLLERS", L"9");
  Probe probe({});
  EXPECT_TRUE(probe.Wait("record ERROR web view not made anew")) << probe.Output();
  probe.Send("visible");
  EXPECT_TRUE(probe.Wait("visible false")) << probe.Output();
  // The first try, the retry after the loss, and no more.
  EXPECT_EQ(probe.Count("webview2: web view refused"), 3u) << probe.Output();
  EXPECT_EQ(probe.Count("webview2: environment for runtime type"), 3u) << probe.Output();
  EXPECT_EQ(probe.Count("record WARN web view lost"), 1u) << probe.Output();
  EXPECT_EQ(probe.Count("run returned"), 0u) << "the application gave up with its web view";
}

// A request whose method cannot be read gets no answer, and the address it
// gave is freed all the same.
TEST_F(WithStandInRuntime, ARequestWithoutAMethodIsLeftAndItsAddressFreed) {
  ScopedVariable unreadable(L"FAKE_WEBVIEW2_UNREADABLE_METHOD", L"1");
  Probe probe({});
  EXPECT_TRUE(probe.Wait("webview2: nothing served for https://loomview.localhost/"))
      << probe.Output();
  EXPECT_TRUE(probe.Wait("webview2: request address ")) << probe.Output();
  EXPECT_EQ(probe.Count("webview2: request address freed"), 1u) << probe.Output();
  EXPECT_EQ(probe.Count("webview2: request address not freed"), 0u) << probe.Output();
}

// Icons at the sizes the window's scale asks for, drawn again when it
// changes; a maximised frameless window loses its monitor's frame width.
TEST_F(WithStandInRuntime, IconsAndTheMaximisedInsetFollowTheWindowsScale) {
  using ForDpi = int(WINAPI*)(int, UINT);
  using DpiOf = UINT(WINAPI*)(HWND);
  HMODULE user = GetModuleHandleW(L"user32.dll");
  auto forDpi = reinterpret_cast<ForDpi>(
      reinterpret_cast<void*>(GetProcAddress(user, "GetSystemMetricsForDpi")));
  auto dpiOf =
      reinterpret_cast<DpiOf>(reinterpret_cast<void*>(GetProcAddress(user, "GetDpiForWindow")));
  if (!forDpi || !dpiOf) GTEST_SKIP() << "needs Windows 10 1607's scale functions";

  Probe probe({"--frameless"});
  HWND window = shownWindow(probe);
  ASSERT_NE(window, nullptr);
  auto sizes = [&](UINT dpi) {
    return "icons small=" + std::to_string(forDpi(SM_CXSMICON, dpi)) +
           " big=" + std::to_string(forDpi(SM_CXICON, dpi));
  };
  probe.Send("icons");
  EXPECT_TRUE(probe.Wait(sizes(dpiOf(window)))) << probe.Output();
  std::size_t trayDrawn = probe.Count("record DEBUG tray image drawn");
  probe.Send("dpi 192");
  EXPECT_TRUE(probe.Wait("dpi sent 192")) << probe.Output();
  probe.Send("icons");
  EXPECT_TRUE(probe.Wait(sizes(192))) << probe.Output();
  EXPECT_EQ(probe.Count("record DEBUG tray image drawn"), trayDrawn + 1)
      << "the tray's image was not drawn again\n"
      << probe.Output();

  ShowWindow(window, SW_MAXIMIZE);
  ASSERT_TRUE(eventually([&] { return IsZoomed(window) != FALSE; }));
  UINT dpi = dpiOf(window);
  int padding = forDpi(SM_CXPADDEDBORDER, dpi);
  RECT frame, client;
  GetWindowRect(window, &frame);
  GetClientRect(window, &client);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  EXPECT_EQ(origin.x - frame.left, forDpi(SM_CXSIZEFRAME, dpi) + padding);
  EXPECT_EQ(origin.y - frame.top, forDpi(SM_CYSIZEFRAME, dpi) + padding);
  EXPECT_EQ(frame.right - (origin.x + client.right), forDpi(SM_CXSIZEFRAME, dpi) + padding);
  ShowWindow(window, SW_RESTORE);
}

// Wine's notification area is a window of its own with a child per icon;
// a real desktop's notification area is not a test's to click.
HWND wineTrayIcon() {
  HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
  return tray ? FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr) : nullptr;
}

int wineTrayIcons() {
  HWND tray = FindWindowW(L"__winex11_standalone_tray", nullptr);
  int n = 0;
  for (HWND icon = tray ? FindWindowExW(tray, nullptr, L"__winex11_tray_icon", nullptr) : nullptr;
       icon; icon = FindWindowExW(tray, icon, L"__winex11_tray_icon", nullptr)) {
    ++n;
  }
  return n;
}

// The probe's open popup menu.
HWND openMenu(const Probe& probe) {
  HWND menu = nullptr;
  eventually([&] {
    menu = nullptr;
    for (HWND w = FindWindowW(L"#32768", nullptr); w;
         w = FindWindowExW(nullptr, w, L"#32768", nullptr)) {
      DWORD pid = 0;
      GetWindowThreadProcessId(w, &pid);
      if (pid == probe.Pid() && IsWindowVisible(w)) menu = w;
    }
    return menu != nullptr;
  });
  return menu;
}

void press(HWND window, std::initializer_list<UINT> keys) {
  for (UINT key : keys) {
    PostMessageW(window, WM_KEYDOWN, key, 0);
    PostMessageW(window, WM_KEYUP, key, 0xC0000000);
    std::this_thread::sleep_for(100ms);
  }
}

void click(HWND window, UINT down, UINT up) {
  PostMessageW(window, down, 0, MAKELPARAM(8, 8));
  PostMessageW(window, up, 0, MAKELPARAM(8, 8));
}

class Tray : public WithStandInRuntime {};

TEST_F(Tray, ItsIconIsInTheNotificationAreaAndEitherButtonOpensItsMenu) {
  if (!isWine()) GTEST_SKIP() << "drives Wine's notification area; a real one is clicked by hand";
  Probe probe({});
  ASSERT_NE(shownWindow(probe), nullptr);
  HWND icon = nullptr;
  ASSERT_TRUE(eventually([&] { return (icon = wineTrayIcon()) != nullptr; })) << probe.Output();
  EXPECT_EQ(wineTrayIcons(), 1);

  for (auto [down, up] :
       {std::pair{WM_RBUTTONDOWN, WM_RBUTTONUP}, std::pair{WM_LBUTTONDOWN, WM_LBUTTONUP}}) {
    std::size_t before = probe.Count("record DEBUG tray menu opened items=Open|-|Quit");
    click(icon, down, up);
    HWND menu = openMenu(probe);
    ASSERT_NE(menu, nullptr) << probe.Output();
    EXPECT_TRUE(eventually([&] {
      return probe.Count("record DEBUG tray menu opened items=Open|-|Quit") == before + 1;
    })) << probe.Output();
    EXPECT_NE(GetWindowLongPtrW(menu, GWL_EXSTYLE) & WS_EX_LAYOUTRTL, 0)
        << "the menu is not laid out right to left";
    press(menu, {VK_ESCAPE});
    EXPECT_TRUE(eventually([&] { return !IsWindowVisible(menu); }));
  }

  // The first entry runs its action; the window hides and comes back.
  click(icon, WM_RBUTTONDOWN, WM_RBUTTONUP);
  press(openMenu(probe), {VK_DOWN, VK_RETURN});
  EXPECT_TRUE(probe.Wait("menu Open")) << probe.Output();

  // The shell restarted: the icon comes back.
  std::size_t added = probe.Count("record DEBUG tray icon added");
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0,
                      SMTO_ABORTIFHUNG, 5000, &ignored);
  EXPECT_TRUE(eventually([&] { return probe.Count("record DEBUG tray icon added") == added + 1; }))
      << probe.Output();
  EXPECT_TRUE(eventually([&] { return wineTrayIcons() == 1; }));

  // The last entry quits: the icon goes, the run ends.
  ASSERT_TRUE(eventually([&] { return (icon = wineTrayIcon()) != nullptr; }));
  click(icon, WM_RBUTTONDOWN, WM_RBUTTONUP);
  press(openMenu(probe), {VK_DOWN, VK_DOWN, VK_RETURN});
  EXPECT_TRUE(probe.Wait("menu Quit")) << probe.Output();
  EXPECT_TRUE(probe.Wait("run returned ok")) << probe.Output();
  EXPECT_EQ(probe.ExitCode(), 0);
  EXPECT_TRUE(eventually([] { return wineTrayIcons() == 0; }));
}

// The text of every shown tooltip window on the desktop: Wine's notification
// area shows an icon's notification as a balloon tooltip of its own.
std::vector<std::wstring> shownTooltips() {
  std::vector<std::wstring> texts;
  for (HWND w = FindWindowW(L"tooltips_class32", nullptr); w;
       w = FindWindowExW(nullptr, w, L"tooltips_class32", nullptr)) {
    if (!IsWindowVisible(w)) continue;
    // Sent: GetWindowTextW reads only the caption of another process's window.
    wchar_t text[512] = L"";
    DWORD_PTR got = 0;
    SendMessageTimeoutW(w, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000,
                        &got);
    texts.push_back(text);
  }
  return texts;
}

// The icon's notification reaches the notification area, which shows it.
TEST_F(Tray, ANotificationShowsBesideTheIcon) {
  if (!isWine()) GTEST_SKIP() << "reads Wine's balloon; a real desktop's toast is seen by eye";
  Probe probe({});
  ASSERT_NE(shownWindow(probe), nullptr);
  ASSERT_TRUE(eventually([&] { return wineTrayIcon() != nullptr; })) << probe.Output();
  probe.Send("notify محافظت تاورین قطع شد|محافظت بدون درخواست شما خاموش شد.");
  ASSERT_TRUE(probe.Wait("notified")) << probe.Output();
  EXPECT_TRUE(probe.Wait("record DEBUG notification shown")) << probe.Output();
  std::vector<std::wstring> seen;
  bool shown = eventually([&] {
    seen = shownTooltips();
    for (const std::wstring& t : seen) {
      if (t.find(L"محافظت بدون درخواست شما خاموش شد.") != std::wstring::npos) return true;
    }
    return false;
  });
  std::string all;
  for (const std::wstring& t : seen) all += "[" + Narrow(t) + "] ";
  EXPECT_TRUE(shown) << all << probe.Output();
}

// Whether this process runs at high integrity (elevated).
bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  BYTE buffer[64];
  DWORD size = 0;
  bool high = false;
  if (GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof(buffer), &size)) {
    PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
    high =
        *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1) >= SECURITY_MANDATORY_HIGH_RID;
  }
  CloseHandle(token);
  return high;
}

// The probe posts a message from a copy of it at medium integrity, the
// shell's level; its exit code is 0 or why the post failed.
DWORD postFromMediumIntegrity(HWND target, const std::string& message, WPARAM wParam,
                              LPARAM lParam) {
  HANDLE own = nullptr, medium = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | TOKEN_ASSIGN_PRIMARY,
                        &own) ||
      !DuplicateTokenEx(own, 0, nullptr, SecurityImpersonation, TokenPrimary, &medium)) {
    return GetLastError();
  }
  CloseHandle(own);
  SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID sid = nullptr;
  AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_MEDIUM_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
  TOKEN_MANDATORY_LABEL level{};
  level.Label.Attributes = SE_GROUP_INTEGRITY;
  level.Label.Sid = sid;
  bool lowered =
      SetTokenInformation(medium, TokenIntegrityLevel, &level, sizeof(level) + GetLengthSid(sid));
  FreeSid(sid);
  if (!lowered) return GetLastError();
  char args[128];
  std::snprintf(args, sizeof(args), " --post %llx %s %llu %lld",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(target)),
                message.c_str(), static_cast<unsigned long long>(wParam),
                static_cast<long long>(lParam));
  std::wstring line = L"\"" + beside(L"gui_probe.exe", GUI_PROBE) + L"\"" + Widen(args);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessAsUserW(medium, nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                            nullptr, nullptr, &startup, &info)) {
    DWORD error = GetLastError();
    CloseHandle(medium);
    return error;
  }
  CloseHandle(medium);
  WaitForSingleObject(info.hProcess, 10000);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return code;
}

// An elevated copy still hears the shell: its taskbar's restart and the
// icon's clicks. Wine has no integrity levels, so there only the letting
// through itself is seen; the shell's messages are sent at medium integrity
// on a real machine, from an elevated console.
TEST_F(Tray, TheShellsMessagesReachAnElevatedCopy) {
  Probe probe({});
  ASSERT_NE(shownWindow(probe), nullptr);
  EXPECT_TRUE(probe.Wait("record DEBUG message from the shell let through message=TaskbarCreated"))
      << probe.Output();
  EXPECT_TRUE(probe.Wait("record DEBUG message from the shell let through message=tray callback"))
      << probe.Output();
  EXPECT_EQ(probe.Count("message from the shell not let through"), 0u) << probe.Output();
  if (isWine()) GTEST_SKIP() << "Wine has no integrity levels: the blocking is a real machine's";
  if (!elevated()) GTEST_SKIP() << "run the suite from an elevated console to test this";

  HWND host = probe.Window(L"LoomviewHost");
  ASSERT_NE(host, nullptr);
  std::size_t added = probe.Count("record DEBUG tray icon added");
  EXPECT_EQ(postFromMediumIntegrity(host, "TaskbarCreated", 0, 0), 0u)
      << "the taskbar's restart was blocked";
  EXPECT_TRUE(eventually([&] { return probe.Count("record DEBUG tray icon added") == added + 1; }))
      << probe.Output();
  // A right click on icon 1, as the shell reports it (version 4).
  std::size_t opened = probe.Count("record DEBUG tray menu opened");
  EXPECT_EQ(postFromMediumIntegrity(host, std::to_string(WM_APP + 2), MAKEWPARAM(100, 100),
                                    MAKELPARAM(WM_CONTEXTMENU, 1)),
            0u)
      << "the icon's click was blocked";
  EXPECT_TRUE(eventually([&] {
    return probe.Count("record DEBUG tray menu opened") == opened + 1;
  })) << probe.Output();
  HWND menu = openMenu(probe);
  if (menu) press(menu, {VK_ESCAPE});
}

// Without any runtime: a box that names it and where to get it, an error
// record, and no run.
TEST(NoRuntime, SaysSoLogsAndEndsWithAnError) {
  ScopedVariable none(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"");
  if (loomview::win32::FindWebView2(L"")) GTEST_SKIP() << "a WebView2 runtime is installed here";
  Probe probe({});
  HWND box = nullptr;
  ASSERT_TRUE(eventually([&] {
    box = FindWindowW(L"#32770", kTitle);
    return box != nullptr;
  })) << probe.Output();
  std::string text = dialogText(box);
  EXPECT_NE(text.find("Microsoft Edge WebView2 Runtime"), std::string::npos) << text;
  EXPECT_NE(text.find("https://developer.microsoft.com/microsoft-edge/webview2/"),
            std::string::npos)
      << text;
  EXPECT_TRUE(
      probe.Wait("record ERROR Microsoft Edge WebView2 Runtime missing error=no WebView2 "
                 "runtime found"))
      << probe.Output();
  EXPECT_EQ(probe.Window(L"LoomviewWindow"), nullptr) << "a window opened anyway";
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(probe.Wait("run returned error Microsoft Edge WebView2 Runtime missing"))
      << probe.Output();
  EXPECT_NE(probe.ExitCode(), 0);
}

// The page itself needs the real runtime.
class WithTheRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = loomview::win32::FindWebView2(L"");
    if (!found) GTEST_SKIP() << "needs the WebView2 runtime: " << found.error().Message();
  }
};

TEST_F(WithTheRuntime, ThePageLoadsFromTheAppsOriginWithItsRuntime) {
  Probe probe({"--frameless"});
  ASSERT_TRUE(probe.Wait("event page-loaded sender=main")) << probe.Output();
  std::string out = probe.Output();
  EXPECT_NE(out.find(R"("href":"https://loomview.localhost/")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("hasRuntime":true)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("inlineRan":false)"), std::string::npos)
      << "the content security policy allows inline script";
  probe.Send("do echo");
  EXPECT_TRUE(probe.Wait(R"(event call-result sender=main data={"action":"echo")"))
      << probe.Output();
  probe.Send("do unknown");
  EXPECT_TRUE(probe.Wait("unknown operation Nope.Missing")) << probe.Output();
  probe.Send(R"(emit ping {"n":1})");
  EXPECT_TRUE(probe.Wait(R"(event pong-a sender=main data={"n":1})")) << probe.Output();
}

}  // namespace
