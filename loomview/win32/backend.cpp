// windows.h first: the shell's headers need its types.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <cwchar>
#include <optional>
#include <utility>

#include "core/win32_text.h"
#include "loomview/win32/win32_backend.h"

namespace loomview {

namespace win32 {

namespace {

constexpr wchar_t kHostClass[] = L"LoomviewHost";

// The first call returns the size with the terminator, the second the length without it: "C:\WV"
// gives 6, then 5. If the variable grew in between, got is not below size and the result is empty,
// just as for an unset variable.
std::wstring environmentVariable(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(got < size ? got : 0);
  return value;
}

// Any failure, including a value of a type other than DWORD, gives nullopt, which callers can tell
// apart from a stored 0.
std::optional<DWORD> personalization(const wchar_t* name) {
  DWORD value = 1, size = sizeof(value);
  LSTATUS status = RegGetValueW(
      HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", name,
      RRF_RT_REG_DWORD, nullptr, &value, &size);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// The user's application theme; light when the setting cannot be read.
bool appsUseDarkTheme() {
  // An empty optional never equals a DWORD, so only a stored 0 means dark.
  return personalization(L"AppsUseLightTheme") == DWORD{0};
}

bool taskbarIsDark() {
  HIGHCONTRASTW contrast{};
  contrast.cbSize = sizeof(contrast);
  // If the query fails, high contrast counts as off and the registry value decides.
  bool high = SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(contrast), &contrast, 0) &&
              (contrast.dwFlags & HCF_HIGHCONTRASTON);
  return TaskbarIsDark(personalization(L"SystemUsesLightTheme"), high, GetSysColor(COLOR_WINDOW));
}

// An elevated copy (the manifest asks for the highest rights) hears no
// message above WM_USER from the shell, which runs at medium integrity: the
// host window lets through the ones the tray needs, and only those.
void allowFromShell(const Logger& log, HWND window, UINT message, const char* name) {
  CHANGEFILTERSTRUCT status{};
  status.cbSize = sizeof(status);
  if (!ChangeWindowMessageFilterEx(window, message, MSGFLT_ALLOW, &status)) {
    // A failure is only logged; opening the backend goes on without this message.
    log.Warn("message from the shell not let through",
             {{"message", std::string(name)}, {"error", core::WinReason(GetLastError())}});
    return;
  }
  log.Debug("message from the shell let through", {{"message", std::string(name)}});
}

// <local application data>\<name>\WebView2, made if missing.
std::wstring userDataFolder(const std::string& name) {
  PWSTR local = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) {
    folder =
        std::wstring(local) + L"\\" + core::Widen(name.empty() ? "loomview" : name) + L"\\WebView2";
  }
  // Freed on failure too; CoTaskMemFree accepts null.
  CoTaskMemFree(local);
  // Makes the missing parent folders as well. The result is not checked here, so trouble with the
  // folder shows up when the environment is made.
  if (!folder.empty()) SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  return folder;
}

// The COM caller frees the text with CoTaskMemFree, so it must come from CoTaskMemAlloc. The extra
// character is the terminator; null means out of memory, which the getter reports.
wchar_t* copyForCom(const std::wstring& text) {
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) wmemcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// The options the runtime reads while it makes the environment: nothing set
// but the oldest runtime that has every interface we declare.
class EnvironmentOptions final
    : public ComObject<EnvironmentOptions, ICoreWebView2EnvironmentOptions> {
 public:
  EnvironmentOptions() : ComObject(kIID_ICoreWebView2EnvironmentOptions) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return unset(value);
  }
  // The setters accept a value and drop it, since the getters give fixed answers.
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return unset(value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    if (!value) return E_POINTER;
    *value = copyForCom(kTargetBrowserVersion);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (!allow) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return S_OK;
  }

 private:
  // An unset text is no text at all, not an empty one.
  static HRESULT unset(LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return S_OK;
  }
};

}  // namespace

// A module already in the process is used first; otherwise the search is limited to System32, so a
// DLL of the same name beside the program is not loaded. The module is not released, which keeps
// the pointers that callers store in statics valid. Null tells them to fall back.
void* SystemFunction(const wchar_t* library, const char* name) {
  HMODULE module = GetModuleHandleW(library);
  if (!module) module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

UINT MonitorDpi(HMONITOR monitor) {
  using ForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
  static auto forMonitor =
      reinterpret_cast<ForMonitor>(SystemFunction(L"shcore.dll", "GetDpiForMonitor"));
  UINT x = 0, y = 0;
  // Without the function, or when it fails, the screen's own value is used for any monitor, and
  // 96, the 100% scale, if even that is not positive.
  if (forMonitor && SUCCEEDED(forMonitor(monitor, 0, &x, &y)) && x) return x;
  HDC screen = GetDC(nullptr);
  int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

UINT WindowDpi(HWND hwnd) {
  using ForWindow = UINT(WINAPI*)(HWND);
  static auto forWindow =
      reinterpret_cast<ForWindow>(SystemFunction(L"user32.dll", "GetDpiForWindow"));
  if (forWindow) {
    // Zero means the window handle was not valid; the nearest monitor answers instead.
    if (UINT dpi = forWindow(hwnd)) return dpi;
  }
  return MonitorDpi(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
}

int MetricForDpi(int index, UINT dpi) {
  using ForDpi = int(WINAPI*)(int, UINT);
  static auto forDpi =
      reinterpret_cast<ForDpi>(SystemFunction(L"user32.dll", "GetSystemMetricsForDpi"));
  // With the function, the small icon's side is 16 at 96 DPI and 24 at 144. Without it, the dpi
  // argument has no effect.
  return forDpi ? forDpi(index, dpi) : GetSystemMetrics(index);
}

// Takes ownership: text must come from the COM allocator and must not be used afterwards.
std::string TakeString(LPWSTR text) {
  if (!text) return {};
  std::string out = core::Narrow(text);
  CoTaskMemFree(text);
  return out;
}

Win32Backend::Win32Backend(detail::BackendHost& h) : host(h) {}

Win32Backend::~Win32Backend() {
  if (hostWindow) {
    // DestroyWindow sends messages straight to hostProc. With the pointer cleared they get default
    // handling instead of reaching an object being destroyed.
    SetWindowLongPtrW(hostWindow, GWLP_USERDATA, 0);
    DestroyWindow(hostWindow);
  }
}

core::Result<void> Win32Backend::open_impl() {
  // Succeeds as well when the thread is already in such an apartment, and that call needs its
  // CoUninitialize too. A thread already in the multithreaded apartment fails here.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) {
    return core::Fail("cannot enter a single-threaded COM apartment: " +
                      core::WinReason(static_cast<unsigned long>(com)));
  }
  comReady_ = true;
  instance = GetModuleHandleW(nullptr);

  core::Result<WebView2Runtime> found =
      FindWebView2(environmentVariable(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"));
  // A failed search is passed on as a failed load, so one check below covers both.
  core::Result<CreateEnvironmentFunc> loaded =
      found ? LoadWebView2(*found) : core::Result<CreateEnvironmentFunc>(core::Fail(found.error()));
  if (!loaded) {
    // Said to the log first: the box waits for the user.
    host.Log().Error("Microsoft Edge WebView2 Runtime missing",
                     {{"error", loaded.error().Message()}});
    MessageBoxW(nullptr, kRuntimeMissingText, core::Widen(host.Options().Name).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    return core::Fail(
        core::WithCause("Microsoft Edge WebView2 Runtime missing: " + loaded.error().Message(),
                        WebViewUnavailable()));
  }
  runtime_ = *found;
  createEnvironment_ = *loaded;
  host.Log().Debug("WebView2 runtime found", {{"where", runtime_.Where},
                                              {"version", core::Narrow(runtime_.Version)},
                                              {"library", core::Narrow(runtime_.ClientDll)}});

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = hostProc;
  wc.hInstance = instance;
  wc.lpszClassName = kHostClass;
  // The result is not checked: if no class is there, creating the window fails and is reported.
  RegisterClassExW(&wc);
  // A top-level window, hidden: only those hear broadcasts (the taskbar's
  // restart, theme changes, the session's end).
  hostWindow =
      CreateWindowExW(WS_EX_TOOLWINDOW, kHostClass, core::Widen(host.Options().Name).c_str(),
                      WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this);
  if (!hostWindow) {
    return core::Fail(core::WinSysError("create", "the host window", GetLastError()));
  }
  // From here on wake_impl() has a window to post to; before this it does nothing.
  wakeTarget_ = hostWindow;
  // The number is given out at run time, so onHostMessage() compares it before its switch. It is 0
  // if registration failed.
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  if (taskbarCreated_) allowFromShell(host.Log(), hostWindow, taskbarCreated_, "TaskbarCreated");
  allowFromShell(host.Log(), hostWindow, kTrayMessage, "tray callback");
  // Read once now, so that themeChanged() has values to compare with.
  dark = appsUseDarkTheme();
  trayDark = taskbarIsDark();
  logTheme();
  return {};
}

void Win32Backend::start_impl() {
  // WebView2 offers no per-host exception: the page trusts the system's
  // store, which is what releases do anyway.
  for (const CertificateException& exception : host.Options().CertificateExceptions) {
    host.Log().Warn("certificate exception not supported by WebView2",
                    {{"host", exception.Host}, {"file", exception.CertificateFile}});
  }
  startEnvironment();
}

void Win32Backend::startEnvironment() {
  // Set before anything can fail, because environmentMade() ignores a result when no start is
  // pending.
  environmentPending_ = true;
  if (environmentsMade_ > 0) {
    // A new environment after the old one was lost: the runtime is looked
    // for again, since an update may have removed the version we loaded.
    core::Result<WebView2Runtime> found =
        FindWebView2(environmentVariable(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"));
    core::Result<CreateEnvironmentFunc> loaded =
        found ? LoadWebView2(*found)
              : core::Result<CreateEnvironmentFunc>(core::Fail(found.error()));
    if (!loaded) {
      environmentMade(E_FAIL, nullptr, loaded.error().Message());
      return;
    }
    runtime_ = *found;
    createEnvironment_ = *loaded;
  }
  std::wstring folder = userDataFolder(host.Options().Name);
  auto* handler = new Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                               ICoreWebView2Environment*>(
      kIID_EnvironmentCompletedHandler, [this](HRESULT result, ICoreWebView2Environment* env) {
        environmentMade(result, env);
        return S_OK;
      });
  auto* options = new EnvironmentOptions();
  HRESULT started = createEnvironment_(TRUE, runtime_.FixedFolder ? 1 : 0,
                                       folder.empty() ? nullptr : folder.c_str(), options, handler);
  // Our own references end here; by COM's rules the runtime adds its own for whatever it keeps.
  options->Release();
  handler->Release();
  // A start that fails at once may never call the handler. Should it do both, the pending flag
  // lets only the first report count.
  if (FAILED(started)) environmentMade(started, nullptr);
}

void Win32Backend::environmentMade(HRESULT result, ICoreWebView2Environment* env,
                                   const std::string& why) {
  if (!environmentPending_) return;
  environmentPending_ = false;
  std::string error;
  if (SUCCEEDED(result) && env) {
    environment = Com<ICoreWebView2Environment>::Share(env);
    // Besides the log, this count decides whether a failure is fatal and whether the next start
    // searches for the runtime again.
    ++environmentsMade_;
    host.Log().Debug("web view environment ready", {{"made", std::int64_t{environmentsMade_}}});
  } else {
    error = "the WebView2 runtime did not start: " +
            (why.empty() ? core::WinReason(static_cast<unsigned long>(result)) : why);
  }
  // Only the first environment failing is the end: a later one is the
  // windows' to retry.
  bool fatal = !environment && environmentsMade_ == 0;
  // Kept only when fatal, since a non-empty environmentError makes WhenEnvironment() answer with
  // it from then on. After a later failure it stays empty, and the next request starts another
  // attempt.
  if (fatal) environmentError = error;
  // Taken out of the member first: a callback may call WhenEnvironment() again, and adding to the
  // vector being walked would invalidate the loop.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& fn : waiting) fn(environment.get(), error);
  if (fatal) {
    // The waiting callbacks have already run, so none of them is held up while the box waits for
    // the user.
    MessageBoxW(nullptr, kRuntimeMissingText, core::Widen(host.Options().Name).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    host.Fail(core::WithCause(environmentError, WebViewUnavailable()));
  }
}

void Win32Backend::WhenEnvironment(
    std::function<void(ICoreWebView2Environment*, const std::string&)> fn) {
  // Answered within the call when the outcome is known, so fn may run before this returns. After a
  // fatal failure it gets null and the error.
  if (environment || !environmentError.empty()) {
    fn(environment.get(), environmentError);
    return;
  }
  waiting_.push_back(std::move(fn));
  // Requests made during a start just join the list, so several windows share one environment.
  if (!environmentPending_) startEnvironment();
}

// If two windows lose A, the first report clears it and B may be made before the second arrives;
// that one names A, does not match, and leaves B alone. The next WhenEnvironment() after a loss
// starts a new environment.
void Win32Backend::EnvironmentLost(ICoreWebView2Environment* env) {
  // Several windows hear of one loss; a newer environment stays.
  if (env && env == environment.get()) environment = Com<ICoreWebView2Environment>();
}

HICON Win32Backend::ProgramIcon(int size) const {
  // Drawn from the group's image of that size, or scaled down from a larger
  // one: never blown up from a small one.
  using ScaleDown = HRESULT(WINAPI*)(HINSTANCE, PCWSTR, int, int, HICON*);
  static auto scaleDown =
      reinterpret_cast<ScaleDown>(SystemFunction(L"comctl32.dll", "LoadIconWithScaleDown"));
  HICON icon = nullptr;
  if (!scaleDown || FAILED(scaleDown(instance, MAKEINTRESOURCEW(3), size, size, &icon))) {
    icon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(3), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  }
  // The caller destroys the icon it gets, as NotifyIcon does. The stock icon from LoadIconW is
  // shared and must not be destroyed, hence the copy.
  return icon ? icon : CopyIcon(LoadIconW(nullptr, IDI_APPLICATION));
}

// The list does not own the tray, whose destructor must take it out again, or the loops over
// trays_ would follow a dead pointer. The shell's callback carries the id in 16 bits.
UINT Win32Backend::AddTray(NotifyIcon* tray) {
  trays_.push_back(tray);
  return nextTrayId_++;
}

void Win32Backend::wake_impl() {
  // Read once, so the window tested is the window posted to, even if run_impl() clears the member
  // in between.
  if (HWND target = wakeTarget_) PostMessageW(target, kWakeMessage, 0, 0);
}

void Win32Backend::run_impl() {
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 on an error; either ends the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // The order matters: wake-ups stop before their window goes, and the environment, a COM object,
  // is released while COM is still up.
  wakeTarget_ = nullptr;
  environment = Com<ICoreWebView2Environment>();
  if (hostWindow) {
    SetWindowLongPtrW(hostWindow, GWLP_USERDATA, 0);
    DestroyWindow(hostWindow);
    // Tells the destructor that the window is already gone.
    hostWindow = nullptr;
  }
  if (comReady_) CoUninitialize();
  comReady_ = false;
}

void Win32Backend::quit_impl() {
  // The quit message goes to the calling thread's queue, so this must run on the thread that is in
  // run_impl().
  PostQuitMessage(0);
}

LRESULT CALLBACK Win32Backend::hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_NCCREATE brings the `this` given to CreateWindowExW. A message that arrives before it finds
  // no pointer and gets default handling.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
  return self->onHostMessage(hwnd, message, wParam, lParam);
}

LRESULT Win32Backend::onHostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kWakeMessage) {
    host.Drain();
    return 0;
  }
  if (message == kTrayMessage) {
    // Version 4 callbacks: the event in the low word, the icon's id above it.
    UINT id = HIWORD(lParam);
    for (NotifyIcon* tray : trays_) {
      if (TrayId(tray) == id) {
        TrayCallback(tray, wParam, lParam);
        // The callback may open the menu, whose loop can remove trays and so change trays_; the
        // walk must end here without touching its iterator again. An id that matches no tray is
        // ignored.
        break;
      }
    }
    return 0;
  }
  // The first test matters when registration failed: 0 is also WM_NULL, which the tray posts to
  // this window after each menu, and every icon would be added again.
  if (taskbarCreated_ && message == taskbarCreated_) {
    // Explorer came back: our icons are gone from the new taskbar.
    for (NotifyIcon* tray : trays_) TrayReAdd(tray);
    return 0;
  }
  switch (message) {
    case WM_SETTINGCHANGE:
      // lParam may be null for this message, so it is tested before being read as text.
      if ((lParam && std::wcscmp(reinterpret_cast<LPCWSTR>(lParam), L"ImmersiveColorSet") == 0) ||
          wParam == SPI_SETHIGHCONTRAST) {
        themeChanged();
      }
      return 0;
    case WM_THEMECHANGED:
    case WM_SYSCOLORCHANGE:
      themeChanged();
      return 0;
    case WM_DPICHANGED:
      // The taskbar's monitor changed its scale: icons of the new size.
      for (NotifyIcon* tray : trays_) TrayRescale(tray);
      return 0;
    case WM_QUERYENDSESSION:
      // Agrees to the session's end without stopping anything yet; that waits for WM_ENDSESSION,
      // as the end may still be cancelled.
      return TRUE;
    case WM_ENDSESSION:
      // The process may be ended as soon as this returns; while protection
      // stops the system says why the session waits.
      if (wParam) {
        // Reached only when the session really ends: wParam is zero after a cancelled one. The
        // program's name stands in for an empty reason.
        std::wstring reason =
            core::Widen(host.Options().ShutdownReason.empty() ? host.Options().Name
                                                              : host.Options().ShutdownReason);
        bool blocking = ShutdownBlockReasonCreate(hwnd, reason.c_str()) != FALSE;
        if (!blocking) {
          host.Log().Debug("no shutdown reason shown",
                           {{"error", core::WinReason(GetLastError())}});
        }
        // Runs whether or not the reason could be shown.
        host.SessionEnding();
        if (blocking) ShutdownBlockReasonDestroy(hwnd);
      }
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

std::unique_ptr<detail::NativeWindow> Win32Backend::new_window_impl(
    const WebviewWindowOptions& options, const std::string& url, detail::WindowEvents& events) {
  return NewWin32Window(*this, options, url, events);
}

std::unique_ptr<detail::NativeTray> Win32Backend::new_tray_impl() {
  return NewNotifyIcon(*this);
}

bool Win32Backend::prefers_dark_impl() {
  return dark;
}

bool Win32Backend::tray_prefers_dark_impl() {
  return trayDark;
}

void Win32Backend::themeChanged() {
  bool appsDark = appsUseDarkTheme(), barDark = taskbarIsDark();
  // One change can bring several of these messages; those that find both values unchanged stop
  // here.
  if (appsDark == dark && barDark == trayDark) return;
  // Stored before anyone is told, because the host reads them back through prefers_dark_impl() and
  // tray_prefers_dark_impl().
  dark = appsDark;
  trayDark = barDark;
  logTheme();
  for (Win32Window* window : windows_) ApplyWindowTheme(window, dark);
  host.ColourSchemeChanged();
}

void Win32Backend::logTheme() const {
  host.Log().Debug("theme", {{"apps", std::string(dark ? "dark" : "light")},
                             {"taskbar", std::string(trayDark ? "dark" : "light")}});
}

bool TaskbarIsDark(std::optional<DWORD> systemUsesLightTheme, bool highContrast,
                   COLORREF highContrastBackground) {
  // In high contrast the background colour decides and the stored setting is ignored.
  if (highContrast) {
    // Perceived brightness of the theme's background, 0 to 255.
    int brightness =
        (299 * GetRValue(highContrastBackground) + 587 * GetGValue(highContrastBackground) +
         114 * GetBValue(highContrastBackground)) /
        1000;
    // The weights add up to 1000, so white gives 255 and black 0. Pure green gives 149685 / 1000 =
    // 149, light; pure blue gives 29, dark.
    return brightness < 128;
  }
  // A setting that could not be read counts as light.
  return systemUsesLightTheme == DWORD{0};
}

core::Result<void> Win32Backend::open_url_impl(const std::string& url) {
  // The returned handle is only a number: above 32 means success, anything else is an error code.
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", core::Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return core::Fail(core::WinReason(static_cast<unsigned long>(result)));
  return {};
}

}  // namespace win32

std::unique_ptr<detail::Backend> detail::NewBackend(BackendHost& host) {
  return std::make_unique<win32::Win32Backend>(host);
}

}  // namespace loomview
