// The Win32 backend: a message loop with a hidden host window (wake-ups, the
// tray's callbacks, the session's end, theme changes, the taskbar's restart),
// frameless windows hosting WebView2, notification-area icons.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loomview/backend.h"
#include "loomview/win32/webview2.h"

namespace loomview::win32 {

// The app's own origin under WebView2: an HTTPS host the web view answers
// itself (WebResourceRequested), never looked up on the network.
inline constexpr std::string_view kOrigin = "https://loomview.localhost";

// What the user sees when the WebView2 runtime is missing.
inline constexpr wchar_t kRuntimeMissingText[] =
    L"This program needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
    L"computer.\n\nGet the Evergreen WebView2 Runtime from Microsoft at\n"
    L"https://developer.microsoft.com/microsoft-edge/webview2/\n"
    L"then start the program again.";

// A COM reference that releases itself.
template <class T>
class Com {
 public:
  Com() = default;
  explicit Com(T* p) : p_(p) {}  // takes a reference over
  Com(const Com& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Com& operator=(Com o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: the old reference goes first.
  T** put() {
    *this = Com();
    return &p_;
  }
  static Com Share(T* p) {
    if (p) p->AddRef();
    return Com(p);
  }

 private:
  T* p_ = nullptr;
};

// What every object we hand the runtime shares: its reference count, and
// answering for IUnknown and its one interface. Derived is the final class,
// which the last Release deletes.
template <class Derived, class Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(const IID& iid) : iid_(iid) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 private:
  const IID iid_;
  std::atomic<ULONG> refs_{1};
};

// A handler object the runtime calls back, around a function.
template <class Interface, class... Args>
class Callback final : public ComObject<Callback<Interface, Args...>, Interface> {
 public:
  Callback(const IID& iid, std::function<HRESULT(Args...)> fn)
      : ComObject<Callback, Interface>(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::function<HRESULT(Args...)> fn_;
};

// Whether the notification area is dark: under high contrast its background
// says so, else the system's theme (SystemUsesLightTheme, which the taskbar
// follows; not the applications'), light when unset.
bool TaskbarIsDark(std::optional<DWORD> systemUsesLightTheme, bool highContrast,
                   COLORREF highContrastBackground);

// A newer system's function, looked up so that older systems still start;
// null where missing.
void* SystemFunction(const wchar_t* library, const char* name);
// Dots per inch of a monitor and of the monitor a window is on.
UINT MonitorDpi(HMONITOR monitor);
UINT WindowDpi(HWND hwnd);
// A system metric at a scale (GetSystemMetricsForDpi; Windows 10 1607 on),
// else at the system's.
int MetricForDpi(int index, UINT dpi);

// A string the runtime handed over, freed with CoTaskMemFree.
std::string TakeString(LPWSTR text);

class Win32Backend;
class Win32Window;
class NotifyIcon;

class Win32Backend final : public detail::Backend {
 public:
  explicit Win32Backend(detail::BackendHost& host);
  ~Win32Backend() override;

  detail::BackendHost& host;
  HINSTANCE instance = nullptr;
  HWND hostWindow = nullptr;
  // The applications' theme (windows, pages) and the taskbar's (the tray).
  bool dark = false;
  bool trayDark = false;
  // The environment all web views share, once the runtime made it.
  Com<ICoreWebView2Environment> environment;
  std::string environmentError;

  // The executable's icon group 3 at a size, or the system's default.
  HICON ProgramIcon(int size) const;
  // Runs fn once the environment exists (at once when it does), or with the
  // reason it cannot be made. After a loss a new one is made for it.
  void WhenEnvironment(std::function<void(ICoreWebView2Environment*, const std::string&)> fn);
  // The environment's browser process ended or it would not make a web
  // view: the next window that asks gets a new one.
  void EnvironmentLost(ICoreWebView2Environment* env);

  void AddWindow(Win32Window* window) { windows_.push_back(window); }
  void RemoveWindow(Win32Window* window) { std::erase(windows_, window); }
  UINT AddTray(NotifyIcon* tray);
  void RemoveTray(NotifyIcon* tray) { std::erase(trays_, tray); }

  static constexpr UINT kWakeMessage = WM_APP + 1;
  static constexpr UINT kTrayMessage = WM_APP + 2;

 protected:
  std::string_view origin_impl() const override { return kOrigin; }
  core::Result<void> open_impl() override;
  void start_impl() override;
  void wake_impl() override;
  void run_impl() override;
  void quit_impl() override;
  std::unique_ptr<detail::NativeWindow> new_window_impl(const WebviewWindowOptions& options,
                                                        const std::string& url,
                                                        detail::WindowEvents& events) override;
  std::unique_ptr<detail::NativeTray> new_tray_impl() override;
  bool prefers_dark_impl() override;
  bool tray_prefers_dark_impl() override;
  core::Result<void> open_url_impl(const std::string& url) override;

 private:
  static LRESULT CALLBACK hostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT onHostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void startEnvironment();
  void environmentMade(HRESULT result, ICoreWebView2Environment* env, const std::string& why = {});
  void themeChanged();
  void logTheme() const;

  std::atomic<HWND> wakeTarget_{nullptr};
  bool comReady_ = false;
  UINT taskbarCreated_ = 0;
  UINT nextTrayId_ = 1;
  WebView2Runtime runtime_;
  CreateEnvironmentFunc createEnvironment_ = nullptr;
  bool environmentPending_ = false;
  int environmentsMade_ = 0;
  std::vector<std::function<void(ICoreWebView2Environment*, const std::string&)>> waiting_;
  std::vector<Win32Window*> windows_;
  std::vector<NotifyIcon*> trays_;
};

std::unique_ptr<detail::NativeWindow> NewWin32Window(Win32Backend& backend,
                                                     const WebviewWindowOptions& options,
                                                     const std::string& url,
                                                     detail::WindowEvents& events);
std::unique_ptr<detail::NativeTray> NewNotifyIcon(Win32Backend& backend);

// Window and tray hooks the host window calls.
void ApplyWindowTheme(Win32Window* window, bool dark);
void TrayCallback(NotifyIcon* tray, WPARAM wParam, LPARAM lParam);
void TrayReAdd(NotifyIcon* tray);
void TrayRescale(NotifyIcon* tray);
UINT TrayId(const NotifyIcon* tray);

}  // namespace loomview::win32
