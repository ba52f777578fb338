// A top-level window hosting a WebView2: frameless with its own resize edges,
// sized in device-independent pixels for its monitor, centred on the work
// area, painted in its background colour until the page paints, the page
// served from the embedded files to the app's own origin only.

// windows.h first: the shell's headers need its types.
// clang-format off
#include <windows.h>
#include <shlwapi.h>
#include <windowsx.h>
// clang-format on

#include <cstdlib>
#include <utility>

#include "core/win32_text.h"
#include "loomview/internal.h"
#include "loomview/win32/win32_backend.h"
#include "loomview_win32_runtime.h"

namespace loomview::win32 {

namespace {

constexpr wchar_t kWindowClass[] = L"LoomviewWindow";
// The frameless window's resize band, in device-independent pixels.
constexpr int kResizeBorder = 6;
// The id that WM_TIMER brings in wParam; onMessage tells the drag poll by it, and dragTick and the
// destructor stop the timer with it.
constexpr UINT_PTR kDragTimer = 1;
// DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr DWORD kDarkModeAttribute = 20;

using DwmSetAttributeFunc = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);

// Turns an edge into the hit-test code that begin_resize_impl sends with WM_NCLBUTTONDOWN, so
// North becomes HTTOP and SouthEast HTBOTTOMRIGHT. A value outside the enumeration ends as
// HTCLIENT, which names no sizing border.
LRESULT hitFor(detail::Edge edge) {
  switch (edge) {
    case detail::Edge::North:
      return HTTOP;
    case detail::Edge::South:
      return HTBOTTOM;
    case detail::Edge::East:
      return HTRIGHT;
    case detail::Edge::West:
      return HTLEFT;
    case detail::Edge::NorthEast:
      return HTTOPRIGHT;
    case detail::Edge::NorthWest:
      return HTTOPLEFT;
    case detail::Edge::SouthEast:
      return HTBOTTOMRIGHT;
    case detail::Edge::SouthWest:
      return HTBOTTOMLEFT;
  }
  return HTCLIENT;
}

// Joins the headers in their stored order, each ended by CR LF as CreateWebResourceResponse
// expects: a pair ("A", "b") becomes "A: b\r\n". A reply without headers gives an empty string.
std::string headerText(const detail::AssetReply& reply) {
  std::string text;
  for (const auto& [name, value] : reply.Headers) text += name + ": " + value + "\r\n";
  return text;
}

// The reason phrase sent beside the status. A status other than 200, 404 or 405 goes out with an
// empty phrase, never a null pointer.
const wchar_t* reasonFor(int status) {
  switch (status) {
    case 200:
      return L"OK";
    case 404:
      return L"Not Found";
    case 405:
      return L"Method Not Allowed";
    default:
      return L"";
  }
}

}  // namespace

// Owns its HWND, brush, icons and the web view's COM references, and lives through three stages:
// window made, environment delivered (attach), web view made (controllerMade). The last two arrive
// by callback, possibly long after the constructor, so methods that use controller_ or webview_
// test them first. A loss puts the object back to the first stage while the HWND stays.
class Win32Window final : public detail::NativeWindow {
 public:
  // Everything a window message may read (options_, style_, background_) is set before
  // CreateWindowExW, because messages reach onMessage while that call is still running. The
  // options and events are kept by reference and must outlive the window.
  Win32Window(Win32Backend& backend, const WebviewWindowOptions& options, const std::string& url,
              detail::WindowEvents& events);
  ~Win32Window() override;

  HWND Handle() const { return hwnd_; }
  // The function is looked up on the first call and the result kept for the whole process. Where
  // it is missing the call does nothing and the title bar keeps the system's look.
  void ApplyTheme(bool dark) {
    static auto set = reinterpret_cast<DwmSetAttributeFunc>(
        SystemFunction(L"dwmapi.dll", "DwmSetWindowAttribute"));
    BOOL value = dark ? TRUE : FALSE;
    if (set) set(hwnd_, kDarkModeAttribute, &value, sizeof(value));
  }

 protected:
  void show_impl() override;
  void hide_impl() override;
  void present_impl() override;
  void deliver_impl(const std::string& json) override;
  void begin_drag_impl() override;
  void begin_resize_impl(detail::Edge edge) override;

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT onMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void attach(ICoreWebView2Environment* env, const std::string& error);
  void controllerMade(HRESULT result, ICoreWebView2Controller* made);
  // The web view is gone (its browser process ended, or it was not made):
  // made anew from a new environment now if the window shows, else once it
  // is shown; a second failure in a row is the last.
  void lose(const std::string& reason);
  void rebuild();
  void listen();
  void fitWebView();
  void setIcons(UINT dpi);
  void dragTick();
  // Device-independent to physical pixels at the window's present scale, rounded to nearest: 6 at
  // 144 dpi gives 6 * 144 / 96 = 9. It asks for the dpi on each call, so a move to another monitor
  // needs no update here.
  int scale(int dip) const { return MulDiv(dip, static_cast<int>(WindowDpi(hwnd_)), 96); }
  RECT frameFor(int width, int height) const;
  const Logger& log() const { return backend_.host.Log(); }

  Win32Backend& backend_;
  const WebviewWindowOptions& options_;
  detail::WindowEvents& events_;
  std::wstring url_;
  HWND hwnd_ = nullptr;
  HBRUSH background_ = nullptr;
  HICON icons_[2] = {nullptr, nullptr};  // small, big
  // Kept after creation because frameFor needs the same styles to work out how much the frame adds
  // to a client size.
  DWORD style_ = 0;
  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> webview_;
  // Callbacks the runtime may still make after this object is gone reach it
  // through this, which reads null by then.
  std::shared_ptr<Win32Window*> alive_;
  // Where the button went down, in screen pixels; dragTick measures the pointer's travel from
  // here.
  POINT dragFrom_{};
  static constexpr int kRebuildAttempts = 2;  // the first try and one retry
  bool pageShown_ = false;                    // a page of this window has loaded
  bool lost_ = false;                         // waits to be made anew
  bool recovering_ = false;                   // since the loss, until a web view is made
  // Raised by rebuild() and set back to 0 by the first lose() of a new loss, not by success, so it
  // still holds the number of the try when controllerMade logs it.
  int attempts_ = 0;
};

Win32Window::Win32Window(Win32Backend& backend, const WebviewWindowOptions& options,
                         const std::string& url, detail::WindowEvents& events)
    : backend_(backend),
      options_(options),
      events_(events),
      url_(core::Widen(url)),
      alive_(std::make_shared<Win32Window*>(this)) {
  // One window class serves all windows of the process. The flag is set only when registration
  // succeeds, so after a failure the next window tries again.
  static bool registered = false;
  if (!registered) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = proc;
    wc.hInstance = backend_.instance;
    wc.hIcon = backend_.ProgramIcon(GetSystemMetrics(SM_CXICON));
    wc.hIconSm = backend_.ProgramIcon(GetSystemMetrics(SM_CXSMICON));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    registered = RegisterClassExW(&wc) != 0;
  }
  const RGBA& bg = options_.BackgroundColour;
  background_ = CreateSolidBrush(RGB(bg.Red, bg.Green, bg.Blue));

  bool resizable = !options_.DisableResize;
  if (options_.Frameless) {
    // The frame's styles stay for the system's sizing and snapping; the frame
    // itself is taken away in WM_NCCALCSIZE.
    style_ = WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX |
             (resizable ? WS_THICKFRAME | WS_MAXIMIZEBOX : 0);
  } else {
    style_ = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    if (!resizable) style_ &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  }

  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  GetMonitorInfoW(monitor, &info);
  const RECT& work = info.rcWork;
  int dpi = static_cast<int>(MonitorDpi(monitor));
  // Width and Height are in device-independent pixels: 1024 on a 120 dpi monitor becomes 1024 *
  // 120 / 96 = 1280. For a window with a frame they mean the client area, so AdjustWindowRectEx
  // then grows the rectangle outwards; its left and top go negative, which is why the size is
  // taken as a difference.
  RECT frame{0, 0, MulDiv(options_.Width, dpi, 96), MulDiv(options_.Height, dpi, 96)};
  if (!options_.Frameless) AdjustWindowRectEx(&frame, style_, FALSE, 0);
  int width = frame.right - frame.left, height = frame.bottom - frame.top;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (options_.Centered) {
    // Half the free space on each side, counted from the work area's own corner so that a taskbar
    // at the left or top is respected. With a work area from 0 to 1920 and a width of 1280, x is 0
    // + 640 / 2 = 320.
    x = work.left + ((work.right - work.left) - width) / 2;
    y = work.top + ((work.bottom - work.top) - height) / 2;
  }
  // The last argument comes back to proc in WM_NCCREATE, which ties the handle to this object
  // before CreateWindowExW returns.
  hwnd_ = CreateWindowExW(0, kWindowClass, core::Widen(options_.Title).c_str(), style_, x, y, width,
                          height, nullptr, nullptr, backend_.instance, this);
  // The object stays without a handle and NewWin32Window turns that into a null result. The window
  // is not yet in the backend's list, nor has it asked for an environment.
  if (!hwnd_) {
    log().Error("window not created",
                {{"window", options_.Name}, {"error", core::WinReason(GetLastError())}});
    return;
  }
  // The frame changed its mind after creation: have it recomputed.
  SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ApplyTheme(backend_.dark);
  setIcons(WindowDpi(hwnd_));
  backend_.AddWindow(this);
  // Comes last because the function may run at once when the environment already exists, and
  // attach needs the finished window as the web view's parent. The lambda holds the shared cell
  // rather than this, so a late answer finds null instead of a destroyed object.
  backend_.WhenEnvironment(
      [alive = alive_](ICoreWebView2Environment* env, const std::string& error) {
        if (Win32Window* self = *alive) self->attach(env, error);
      });
}

// The order matters. The shared cell is cleared first, so callbacks that fire during the teardown
// find no window. The controller is closed while its parent window still exists. The user data is
// cleared before DestroyWindow, so the messages it sends go to DefWindowProcW and not into a
// half-destroyed object. Icons and brush go last, once no window uses them. A window whose
// creation failed passes through here too, hence the tests.
Win32Window::~Win32Window() {
  *alive_ = nullptr;
  backend_.RemoveWindow(this);
  if (controller_) controller_->Close();
  webview_ = Com<ICoreWebView2>();
  controller_ = Com<ICoreWebView2Controller>();
  environment_ = Com<ICoreWebView2Environment>();
  if (hwnd_) {
    KillTimer(hwnd_, kDragTimer);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  for (HICON icon : icons_) {
    if (icon) DestroyIcon(icon);
  }
  if (background_) DeleteObject(background_);
}

// Second stage: receives the shared environment, or null with the reason, and asks it for a
// controller on this window. The answer comes through controllerMade, whether the request succeeds
// or not.
void Win32Window::attach(ICoreWebView2Environment* env, const std::string& error) {
  if (!env) {
    // The first environment failing ends the application; a later one is
    // this window's to try again.
    if (recovering_) {
      lose(error);
    } else {
      log().Error("web view not created", {{"window", options_.Name}, {"error", error}});
    }
    return;
  }
  // The pointer is only lent, so Share adds a reference of this window's own; the explicit
  // constructor would take over one that was never given.
  environment_ = Com<ICoreWebView2Environment>::Share(env);
  auto* handler = new Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                               ICoreWebView2Controller*>(
      kIID_ControllerCompletedHandler,
      [alive = alive_](HRESULT result, ICoreWebView2Controller* made) {
        if (Win32Window* self = *alive) {
          self->controllerMade(result, made);
        } else if (made) {
          // The window went away while the controller was being made, so nobody is left to own it;
          // it is closed here.
          made->Close();
        }
        return S_OK;
      });
  HRESULT started = env->CreateCoreWebView2Controller(hwnd_, handler);
  // A new Callback starts with one reference, ours. Once the call has been made it is given up,
  // and the handler lives as long as the runtime holds it. The same pattern follows for the
  // handlers below.
  handler->Release();
  // A request that did not start brings no callback, so its failure is passed on by hand and takes
  // the same path as a late one.
  if (FAILED(started)) controllerMade(started, nullptr);
}

// Third stage: takes the controller, configures the web view, connects the handlers and starts the
// navigation. It runs again for each web view made after a loss, so whatever a web view needs has
// to be set here and not in the constructor. A success code with a null controller counts as a
// failure and is reported as E_POINTER.
void Win32Window::controllerMade(HRESULT result, ICoreWebView2Controller* made) {
  if (FAILED(result) || !made) {
    lose("web view not created: " +
         core::WinReason(static_cast<unsigned long>(FAILED(result) ? result : E_POINTER)));
    return;
  }
  if (recovering_) {
    log().Debug("web view made anew",
                {{"window", options_.Name}, {"attempt", std::int64_t{attempts_}}});
  }
  // The loss is over as soon as a controller arrives; a later loss is then logged as a new one and
  // gets its full number of tries.
  recovering_ = false;
  controller_ = Com<ICoreWebView2Controller>::Share(made);
  // The page's background where it paints nothing, before it paints at all.
  Com<ICoreWebView2Controller2> withColour;
  if (SUCCEEDED(made->QueryInterface(kIID_ICoreWebView2Controller2,
                                     reinterpret_cast<void**>(withColour.put())))) {
    const RGBA& bg = options_.BackgroundColour;
    // The structure starts with alpha, unlike RGBA as the code reads it elsewhere, so the order of
    // the values here must stay A, R, G, B.
    withColour->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{bg.Alpha, bg.Red, bg.Green, bg.Blue});
  }
  if (FAILED(made->get_CoreWebView2(webview_.put())) || !webview_) {
    log().Error("web view not created", {{"window", options_.Name}, {"error", "no web view"}});
    return;
  }
  Com<ICoreWebView2Settings> settings;
  // Settings take effect with the next navigation, so they have to be in place before Navigate
  // below. Web messages must stay enabled: both PostWebMessageAsJson in deliver_impl and the
  // message handler in listen() depend on them.
  if (SUCCEEDED(webview_->get_Settings(settings.put())) && settings) {
    settings->put_AreDevToolsEnabled(options_.DevToolsEnabled ? TRUE : FALSE);
    settings->put_IsZoomControlEnabled(options_.ZoomControlEnabled ? TRUE : FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    // Left on: the runtime script keeps it to editable text and selections.
    settings->put_AreDefaultContextMenusEnabled(TRUE);
  }
  // Connected before Navigate, so that the first page's own navigation and resource requests
  // already reach the handlers.
  listen();

  // The bridge and the runtime, in the app's own top document only. The
  // bridge goes first: a press on a resize edge must not reach the runtime's
  // drag handling.
  std::string origin(kOrigin);
  core::Result<std::string_view> bridge = ReadAsset(loomview_win32_runtime, "bridge.js");
  bool edges = options_.Frameless && !options_.DisableResize;
  // The runtime injects such scripts into every document, frames included, so the test for top
  // window and origin is part of the script itself. A frameless, resizable window gets "const
  // loomviewResizeBorder = 6;", others get 0. The constant sits inside the if block, where the
  // bridge and the page runtime can see it but the page's own scripts cannot. If the bridge asset
  // cannot be read, an empty text takes its place.
  std::string script =
      "if (window === window.top && location.origin === \"" + origin +
      "\") {\nconst loomviewResizeBorder = " + std::to_string(edges ? kResizeBorder : 0) + ";\n" +
      std::string(bridge ? *bridge : std::string_view()) + "\n" +
      std::string(backend_.host.PageRuntime()) + "\n}\n";
  auto* added =
      new Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                   LPCWSTR>(kIID_AddScriptCompletedHandler, [](HRESULT, LPCWSTR) { return S_OK; });
  webview_->AddScriptToExecuteOnDocumentCreated(core::Widen(script).c_str(), added);
  added->Release();
  // WebResourceRequested fires only for addresses that match a filter; this one covers every path
  // of the app's origin and every kind of resource.
  webview_->AddWebResourceRequestedFilter(core::Widen(origin + "/*").c_str(),
                                          kWebResourceContextAll);
  // A new controller knows neither the window's size nor whether it is shown. Any WM_SIZE or show
  // that came before it existed found controller_ null, so both are caught up here.
  fitWebView();
  controller_->put_IsVisible(IsWindowVisible(hwnd_) ? TRUE : FALSE);
  webview_->Navigate(url_.c_str());
}

// Drops the web view and decides whether to try again. When every try fails: the first call sets
// attempts_ to 0 and rebuild() makes it 1; the second call finds 1, below kRebuildAttempts, and
// rebuild() makes it 2; the third finds 2, logs the error and gives up. A hidden window that has
// shown a page stops at lost_ = true instead, and show_impl or present_impl carries on from there.
void Win32Window::lose(const std::string& reason) {
  if (controller_) controller_->Close();
  webview_ = Com<ICoreWebView2>();
  controller_ = Com<ICoreWebView2Controller>();
  // Told while environment_ still holds its reference, so the pointer handed over is a live one.
  backend_.EnvironmentLost(environment_.get());
  environment_ = Com<ICoreWebView2Environment>();
  if (!recovering_) {
    // Once per loss, however many tries it takes.
    log().Warn("web view lost", {{"window", options_.Name}, {"reason", reason}});
    recovering_ = true;
    attempts_ = 0;
  }
  if (attempts_ >= kRebuildAttempts) {
    log().Error("web view not made anew", {{"window", options_.Name}, {"error", reason}});
    // Clearing both flags ends the recovery: showing the window later finds lost_ false and
    // rebuild() returns at once.
    recovering_ = false;
    lost_ = false;
    return;
  }
  lost_ = true;
  // A window out of sight waits until it is shown; one that has yet to show
  // its first page is being shown.
  if (IsWindowVisible(hwnd_) || !pageShown_) rebuild();
}

// Does nothing unless a loss is waiting, so show_impl and present_impl can call it each time.
void Win32Window::rebuild() {
  if (!lost_) return;
  // Cleared before the environment is asked for, because the answer may come within that call and
  // fail, and lose() then sets the flag again; clearing it afterwards would wipe out that new
  // loss.
  lost_ = false;
  ++attempts_;
  // A new environment, as the runtime asks after its browser process ended.
  backend_.WhenEnvironment(
      [alive = alive_](ICoreWebView2Environment* env, const std::string& error) {
        if (Win32Window* self = *alive) self->attach(env, error);
      });
}

// Connects the web view's events to the core. Each handler looks through the shared cell first and
// does no window work when the window is gone. The token is overwritten each time because no
// handler is removed singly. Strings the runtime hands out go through TakeString, which frees
// them.
void Win32Window::listen() {
  EventRegistrationToken token{};
  auto starting = [alive = alive_](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    Win32Window* self = *alive;
    LPWSTR uri = nullptr;
    if (!self || FAILED(args->get_Uri(&uri))) return S_OK;
    if (!self->events_.MayNavigate(TakeString(uri), false)) args->put_Cancel(TRUE);
    return S_OK;
  };
  using Starting = Callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                            ICoreWebView2NavigationStartingEventArgs*>;
  // One function serves both the page's own navigations and those of frames inside it, so a frame
  // is asked about in the same way as the page.
  for (bool frame : {false, true}) {
    auto* handler = new Starting(kIID_NavigationStartingEventHandler, starting);
    if (frame) {
      webview_->add_FrameNavigationStarting(handler, &token);
    } else {
      webview_->add_NavigationStarting(handler, &token);
    }
    handler->Release();
  }

  auto* completed = new Callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                 ICoreWebView2NavigationCompletedEventArgs*>(
      kIID_NavigationCompletedEventHandler,
      [alive = alive_](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
        Win32Window* self = *alive;
        if (!self) return S_OK;
        BOOL success = FALSE;
        int status = 0;
        args->get_IsSuccess(&success);
        if (!success) args->get_WebErrorStatus(&status);
        // A navigation we refused ends here too; it loaded nothing.
        if (!success && status == kWebErrorOperationCanceled) return S_OK;
        LPWSTR source = nullptr;
        sender->get_Source(&source);
        // Reached by navigations that failed for any reason but a cancel as well, so an error page
        // also counts as shown. From then on lose() leaves a hidden window waiting instead of
        // rebuilding it at once.
        self->pageShown_ = true;
        self->events_.Loaded(TakeString(source));
        return S_OK;
      });
  webview_->add_NavigationCompleted(completed, &token);
  completed->Release();

  auto* message = new Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                               ICoreWebView2WebMessageReceivedEventArgs*>(
      kIID_WebMessageReceivedEventHandler,
      [alive = alive_](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        Win32Window* self = *alive;
        LPWSTR source = nullptr, text = nullptr;
        if (!self || FAILED(args->get_Source(&source))) return S_OK;
        // The sender's address is read before the text and handed on with it, so the core can tell
        // which page is speaking.
        std::string from = TakeString(source);
        // The runtime sends text; anything else is not ours.
        if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
        self->events_.PageMessage(TakeString(text), from);
        return S_OK;
      });
  webview_->add_WebMessageReceived(message, &token);
  message->Release();

  auto* newWindow = new Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                 ICoreWebView2NewWindowRequestedEventArgs*>(
      kIID_NewWindowRequestedEventHandler,
      [alive = alive_](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Never a second window; where it goes is the core's to say.
        args->put_Handled(TRUE);
        Win32Window* self = *alive;
        LPWSTR uri = nullptr;
        if (self && SUCCEEDED(args->get_Uri(&uri))) {
          // The answer is not needed: the request is already marked as handled, so no window opens
          // whatever the core returns.
          self->events_.MayNavigate(TakeString(uri), true);
        }
        return S_OK;
      });
  webview_->add_NewWindowRequested(newWindow, &token);
  newWindow->Release();

  auto* resource = new Callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebResourceRequestedEventArgs*>(
      kIID_WebResourceRequestedEventHandler,
      [alive = alive_](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        Win32Window* self = *alive;
        // The environment is needed to build the response, and lose() takes it away; a request
        // that arrives in between gets no response from here.
        if (!self || !self->environment_) return S_OK;
        Com<ICoreWebView2WebResourceRequest> request;
        LPWSTR uri = nullptr, method = nullptr;
        if (FAILED(args->get_Request(request.put())) || !request ||
            FAILED(request->get_Uri(&uri))) {
          return S_OK;
        }
        std::string target = TakeString(uri);
        if (FAILED(request->get_Method(&method))) return S_OK;
        std::string verb = TakeString(method);
        detail::AssetReply reply = self->backend_.host.Asset(verb, target);
        // The stream copies the bytes; the runtime reads them later.
        Com<IStream> body(SHCreateMemStream(reinterpret_cast<const BYTE*>(reply.Body.data()),
                                            static_cast<UINT>(reply.Body.size())));
        Com<IUnknown> response;
        if (SUCCEEDED(self->environment_->CreateWebResourceResponse(
                body.get(), reply.Status, reasonFor(reply.Status),
                core::Widen(headerText(reply)).c_str(), response.put()))) {
          args->put_Response(response.get());
        }
        return S_OK;
      });
  webview_->add_WebResourceRequested(resource, &token);
  resource->Release();

  auto* failed = new Callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                              ICoreWebView2ProcessFailedEventArgs*>(
      kIID_ProcessFailedEventHandler,
      [alive = alive_](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
        Win32Window* self = *alive;
        int kind = -1;
        args->get_ProcessFailedKind(&kind);
        if (!self) return S_OK;
        self->log().Error("web process ended",
                          {{"window", self->options_.Name}, {"reason", std::int64_t{kind}}});
        // When only the render process ended, the controller and web view remain and a reload
        // starts a new one. Other kinds, apart from the browser process, are logged and left
        // alone.
        if (kind == kRenderProcessExited) {
          sender->Reload();
        } else if (kind == kBrowserProcessExited) {
          // Every web view of the environment is gone with it.
          self->lose("browser process exited");
        }
        return S_OK;
      });
  webview_->add_ProcessFailed(failed, &token);
  failed->Release();
}

// Runs at creation and on each change of scale. WM_SETICON does not pass ownership to the window,
// so the handles are kept in icons_. The old pair is destroyed only after the new one is set, so
// the window never refers to a destroyed icon.
void Win32Window::setIcons(UINT dpi) {
  // The sizes the task bar and the window switcher ask for at this scale,
  // each drawn from the icon group's own image of that size where it has one.
  int small = MetricForDpi(SM_CXSMICON, dpi), big = MetricForDpi(SM_CXICON, dpi);
  HICON made[2] = {backend_.ProgramIcon(small), backend_.ProgramIcon(big)};
  SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(made[0]));
  SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(made[1]));
  for (int i = 0; i < 2; ++i) {
    if (icons_[i]) DestroyIcon(icons_[i]);
    icons_[i] = made[i];
  }
  log().Debug("window icons drawn", {{"window", options_.Name},
                                     {"dpi", std::int64_t{dpi}},
                                     {"small", std::int64_t{small}},
                                     {"big", std::int64_t{big}}});
}

// The client rectangle starts at 0, 0 and is in physical pixels, which is what the controller's
// bounds, relative to the parent window, are given in.
void Win32Window::fitWebView() {
  if (!controller_) return;
  RECT client;
  GetClientRect(hwnd_, &client);
  controller_->put_Bounds(client);
}

void Win32Window::show_impl() {
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  if (controller_) controller_->put_IsVisible(TRUE);
  rebuild();
}

void Win32Window::hide_impl() {
  ShowWindow(hwnd_, SW_HIDE);
  if (controller_) controller_->put_IsVisible(FALSE);
}

void Win32Window::present_impl() {
  // SW_SHOW would leave a minimised window minimised, so that case is restored instead.
  ShowWindow(hwnd_, IsIconic(hwnd_) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(hwnd_);
  if (controller_) controller_->put_IsVisible(TRUE);
  rebuild();
}

void Win32Window::deliver_impl(const std::string& json) {
  // Before its web view exists a window has no page to tell.
  if (webview_) webview_->PostWebMessageAsJson(core::Widen(json).c_str());
}

void Win32Window::begin_drag_impl() {
  // The press went to the page: the window moves once the pointer travels
  // with the button still down, else the press stays a click.
  if (!(GetAsyncKeyState(VK_LBUTTON) & 0x8000)) return;
  GetCursorPos(&dragFrom_);
  SetTimer(hwnd_, kDragTimer, 10, nullptr);
}

// Runs every 10 ms or so until the button is released or the pointer leaves the drag rectangle.
// With SM_CXDRAG at 4, a travel of 4 pixels is still a click and 5 starts the move; either axis is
// enough.
void Win32Window::dragTick() {
  if (!(GetAsyncKeyState(VK_LBUTTON) & 0x8000)) {
    KillTimer(hwnd_, kDragTimer);
    return;
  }
  POINT now;
  GetCursorPos(&now);
  if (std::abs(now.x - dragFrom_.x) <= GetSystemMetrics(SM_CXDRAG) &&
      std::abs(now.y - dragFrom_.y) <= GetSystemMetrics(SM_CYDRAG)) {
    return;
  }
  // The timer stops first because SendMessageW below stays inside the system's move loop, which
  // goes on dispatching messages; another tick would start a second move. The capture is released
  // so that this loop can take the mouse, and the press point goes along as the place where the
  // caption was grabbed.
  KillTimer(hwnd_, kDragTimer);
  ReleaseCapture();
  SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(dragFrom_.x, dragFrom_.y));
}

void Win32Window::begin_resize_impl(detail::Edge edge) {
  // A maximised window is not resized by its edges, matching WM_NCHITTEST, and a button already
  // released would leave the system sizing without a press.
  if (IsZoomed(hwnd_) || !(GetAsyncKeyState(VK_LBUTTON) & 0x8000)) return;
  POINT at;
  GetCursorPos(&at);
  ReleaseCapture();
  SendMessageW(hwnd_, WM_NCLBUTTONDOWN, static_cast<WPARAM>(hitFor(edge)), MAKELPARAM(at.x, at.y));
}

// The outer size for a client size in physical pixels; a frameless window has no difference
// between the two.
RECT Win32Window::frameFor(int width, int height) const {
  RECT frame{0, 0, width, height};
  if (!options_.Frameless) AdjustWindowRectEx(&frame, style_, FALSE, 0);
  return frame;
}

LRESULT CALLBACK Win32Window::proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* self = static_cast<Win32Window*>(create->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Some messages, WM_GETMINMAXINFO among them, come before WM_NCCREATE has stored the object, and
  // others after the destructor has cleared it; both get the default handling.
  if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
  return self->onMessage(message, wParam, lParam);
}

LRESULT Win32Window::onMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NCCALCSIZE:
      if (options_.Frameless && wParam) {
        // No frame: the whole window is client area, except the part of a
        // maximised window that lies off its monitor.
        if (IsZoomed(hwnd_)) {
          // The frame's width at this window's own monitor's scale.
          auto* sizes = reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam);
          UINT dpi = WindowDpi(hwnd_);
          int padding = MetricForDpi(SM_CXPADDEDBORDER, dpi);
          // A maximised window hangs over its monitor by the frame's width on each side. With a
          // size frame of 4 and a padding of 4, a window at -8, -8 is drawn in by 8 and its client
          // area starts at 0, 0. The one padding metric serves both axes.
          InflateRect(&sizes->rgrc[0], -(MetricForDpi(SM_CXSIZEFRAME, dpi) + padding),
                      -(MetricForDpi(SM_CYSIZEFRAME, dpi) + padding));
        }
        return 0;
      }
      break;
    case WM_NCHITTEST:
      if (options_.Frameless && !options_.DisableResize && !IsZoomed(hwnd_)) {
        RECT window;
        GetWindowRect(hwnd_, &window);
        // The coordinates are signed, as a monitor left of or above the primary one has negative
        // positions. With the window from 100 to 900 and a band of 6, x from 100 to 105 is west
        // and from 894 to 899 is east, the right edge being exclusive. Corners are tested before
        // sides, since a corner point lies in both bands.
        int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam), band = scale(kResizeBorder);
        bool west = x < window.left + band, east = x >= window.right - band;
        bool north = y < window.top + band, south = y >= window.bottom - band;
        if (north && west) return HTTOPLEFT;
        if (north && east) return HTTOPRIGHT;
        if (south && west) return HTBOTTOMLEFT;
        if (south && east) return HTBOTTOMRIGHT;
        if (north) return HTTOP;
        if (south) return HTBOTTOM;
        if (west) return HTLEFT;
        if (east) return HTRIGHT;
        return HTCLIENT;
      }
      break;
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
      // Each limit stands alone: a width or height of 0 leaves the system's own value in place.
      // The sizes are scaled on each request and so follow the window to another monitor.
      if (options_.MinWidth > 0 || options_.MinHeight > 0) {
        RECT least = frameFor(scale(options_.MinWidth), scale(options_.MinHeight));
        if (options_.MinWidth > 0) limits->ptMinTrackSize.x = least.right - least.left;
        if (options_.MinHeight > 0) limits->ptMinTrackSize.y = least.bottom - least.top;
      }
      if (options_.MaxWidth > 0 || options_.MaxHeight > 0) {
        RECT most = frameFor(scale(options_.MaxWidth), scale(options_.MaxHeight));
        if (options_.MaxWidth > 0) limits->ptMaxTrackSize.x = most.right - most.left;
        if (options_.MaxHeight > 0) limits->ptMaxTrackSize.y = most.bottom - most.top;
      }
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      // Taking the system's suggested rectangle keeps the window under the pointer while it is
      // dragged between monitors. The change of size brings WM_SIZE, which fits the web view
      // again.
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      setIcons(LOWORD(wParam));
      return 0;
    }
    case WM_SIZE:
      fitWebView();
      if (controller_) {
        // A minimised or hidden window tells its web view that it is not visible, so it need not
        // render; the WM_SIZE on restoring turns it on again.
        controller_->put_IsVisible(wParam == SIZE_MINIMIZED || !IsWindowVisible(hwnd_) ? FALSE
                                                                                       : TRUE);
      }
      return 0;
    case WM_MOVE:
      // The web view cannot see its parent move by itself and needs this to place things such as
      // drop-down lists and menus.
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_ERASEBKGND: {
      RECT client;
      GetClientRect(hwnd_, &client);
      FillRect(reinterpret_cast<HDC>(wParam), &client, background_);
      return 1;
    }
    case WM_SHOWWINDOW:
      events_.VisibilityChanged(wParam != 0);
      break;
    case WM_SETFOCUS:
      // The keyboard focus lands on the host window, which has no use for it; passing it on lets
      // the page receive the keys.
      if (controller_) controller_->MoveFocus(kMoveFocusProgrammatic);
      return 0;
    case WM_TIMER:
      if (wParam == kDragTimer) {
        dragTick();
        return 0;
      }
      break;
    case WM_CLOSE:
      // The core destroys this object before the call returns.
      events_.ClosedBySystem();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wParam, lParam);
}

void ApplyWindowTheme(Win32Window* window, bool dark) {
  window->ApplyTheme(dark);
}

std::unique_ptr<detail::NativeWindow> NewWin32Window(Win32Backend& backend,
                                                     const WebviewWindowOptions& options,
                                                     const std::string& url,
                                                     detail::WindowEvents& events) {
  auto window = std::make_unique<Win32Window>(backend, options, url, events);
  // Without a handle the object is of no use; leaving here destroys it, and the destructor frees
  // the brush it had already made.
  if (!window->Handle()) return nullptr;
  return window;
}

}  // namespace loomview::win32
