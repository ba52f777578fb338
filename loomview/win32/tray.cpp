// The tray as a notification-area icon: version 4 callbacks to the host
// window, no tooltip, the menu laid out right to left on either button.

// windows.h first: the shell's headers need its types.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "core/win32_text.h"
#include "loomview/win32/win32_backend.h"

namespace loomview::win32 {

class NotifyIcon final : public detail::NativeTray {
 public:
  explicit NotifyIcon(Win32Backend& backend) : backend_(backend) {
    id_ = backend_.AddTray(this);
    // The program's own icon until the application gives one.
    icon_ = backend_.ProgramIcon(size());
    add();
  }

  ~NotifyIcon() override {
    NOTIFYICONDATAW data = base();
    Shell_NotifyIconW(NIM_DELETE, &data);
    backend_.RemoveTray(this);
    if (icon_) DestroyIcon(icon_);
  }

  UINT Id() const { return id_; }

  // The taskbar was made anew (Explorer restarted): the icon goes back. An
  // icon the shell still knows is taken away first.
  void ReAdd() {
    NOTIFYICONDATAW data = base();
    Shell_NotifyIconW(NIM_DELETE, &data);
    add();
  }

  // The taskbar's scale changed: the same image, drawn at the new size.
  void Rescale() {
    if (png_.empty()) {
      HICON made = backend_.ProgramIcon(size());
      show(made);
    } else {
      std::string png = png_;
      set_image_impl(png);
    }
  }

  void Callback(WPARAM anchor, LPARAM lParam) {
    switch (LOWORD(lParam)) {
      case WM_CONTEXTMENU:
      case NIN_SELECT:
      case NIN_KEYSELECT:
        showMenu(GET_X_LPARAM_(anchor), GET_Y_LPARAM_(anchor));
        break;
      default:
        break;
    }
  }

 protected:
  bool set_image_impl(std::string_view png) override {
    int side = size();
    // Icon resources may hold PNG images, so the bytes make an icon as they
    // are, drawn at the size the notification area shows at its scale.
    HICON made = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())),
                                          static_cast<DWORD>(png.size()), TRUE, 0x00030000, side,
                                          side, LR_DEFAULTCOLOR);
    if (!made) {
      backend_.host.Log().Error("cannot make the tray icon",
                                {{"error", core::WinReason(GetLastError())}});
      return false;
    }
    png_.assign(png);
    show(made);
    backend_.host.Log().Debug("tray image drawn", {{"size", std::int64_t{side}}});
    return true;
  }

  // The notification area shows no label.
  void set_label_impl(const std::string&) override {}

  void set_menu_impl(const std::vector<detail::NativeMenuItem>& items) override { items_ = items; }

  // The icon's own notification: a balloon on Windows 7, a toast from
  // Windows 10 on. The shell takes at most 63 and 255 characters.
  void notify_impl(const std::string& title, const std::string& body) override {
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_INFO;
    copyCut(core::Widen(title), data.szInfoTitle, std::size(data.szInfoTitle));
    copyCut(core::Widen(body), data.szInfo, std::size(data.szInfo));
    data.dwInfoFlags = NIIF_INFO;
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      backend_.host.Log().Error("notification not shown",
                                {{"error", core::WinReason(GetLastError())}});
      return;
    }
    backend_.host.Log().Debug("notification shown", {{"id", std::int64_t{id_}}});
  }

 private:
  // text into a field of `room` characters, its end included: cut where it
  // does not fit, never inside a surrogate pair.
  static void copyCut(const std::wstring& text, wchar_t* field, std::size_t room) {
    std::size_t n = std::min(text.size(), room - 1);
    if (n > 0 && n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
    text.copy(field, n);
    field[n] = L'\0';
  }

  static int GET_X_LPARAM_(WPARAM value) { return static_cast<short>(LOWORD(value)); }
  static int GET_Y_LPARAM_(WPARAM value) { return static_cast<short>(HIWORD(value)); }

  // The small icon's side at the scale of the taskbar's monitor, where the
  // host window sits.
  int size() const { return MetricForDpi(SM_CXSMICON, WindowDpi(backend_.hostWindow)); }

  void show(HICON made) {
    std::swap(icon_, made);
    if (made) DestroyIcon(made);
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_ICON;
    data.hIcon = icon_;
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = backend_.hostWindow;
    data.uID = id_;
    return data;
  }

  void add() {
    NOTIFYICONDATAW data = base();
    // No NIF_TIP and no NIF_SHOWTIP: the icon has no tooltip.
    data.uFlags = NIF_MESSAGE | NIF_ICON;
    data.uCallbackMessage = Win32Backend::kTrayMessage;
    data.hIcon = icon_;
    if (!Shell_NotifyIconW(NIM_ADD, &data)) {
      backend_.host.Log().Error("cannot add the tray icon");
      return;
    }
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    backend_.host.Log().Debug("tray icon added", {{"id", std::int64_t{id_}}});
  }

  void showMenu(int x, int y) {
    // The menu's loop runs queued work, which may remove this icon: what the
    // choice needs is kept aside first.
    std::vector<detail::NativeMenuItem> shown = items_;
    HWND owner = backend_.hostWindow;
    HMENU menu = CreatePopupMenu();
    std::string labels;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (!shown[i].OnClick) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        labels += labels.empty() ? "-" : "|-";
        continue;
      }
      AppendMenuW(menu, MF_STRING, i + 1, core::Widen(shown[i].Label).c_str());
      labels += (labels.empty() ? "" : "|") + shown[i].Label;
    }
    backend_.host.Log().Debug("tray menu opened", {{"items", labels}});
    // The menu closes on a click elsewhere only when its owner is in front.
    SetForegroundWindow(owner);
    UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_LAYOUTRTL | TPM_RIGHTALIGN, x, y,
        owner, nullptr));
    PostMessageW(owner, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen >= 1 && chosen <= shown.size() && shown[chosen - 1].OnClick) {
      shown[chosen - 1].OnClick();
    }
  }

  Win32Backend& backend_;
  UINT id_ = 0;
  HICON icon_ = nullptr;
  std::string png_;  // the image shown, to draw again at another scale
  std::vector<detail::NativeMenuItem> items_;
};

void TrayCallback(NotifyIcon* tray, WPARAM wParam, LPARAM lParam) {
  tray->Callback(wParam, lParam);
}

void TrayReAdd(NotifyIcon* tray) {
  tray->ReAdd();
}

void TrayRescale(NotifyIcon* tray) {
  tray->Rescale();
}

UINT TrayId(const NotifyIcon* tray) {
  return tray->Id();
}

std::unique_ptr<detail::NativeTray> NewNotifyIcon(Win32Backend& backend) {
  return std::make_unique<NotifyIcon>(backend);
}

}  // namespace loomview::win32
