// A stand-in for the WebView2 runtime's client library, for the Windows GUI
// suite under Wine (which has no WebView2): it exports the environment
// function, hosts no page, and plays a page's life against the backend the
// way the runtime calls it: navigations start and complete, the app's origin
// is asked for its documents, scripts and settings are taken. Everything it
// is asked and answers goes to standard error as "webview2: ..." lines.
//
// The test drives the runtime's failures: FAKE_WEBVIEW2_REFUSE_CONTROLLERS=N
// refuses the first N web views asked for, and setting the event
// "Local\\fake-webview2-browser-exit-<pid>" ends the browser process of the
// newest environment (its web views report it; it makes no more).
//
// It implements loomview's own declarations of the interfaces, so it shows
// the backend's use of them, not that the declarations match the runtime's.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/win32_text.h"
#include "loomview/win32/webview2.h"

using namespace loomview::win32;
using tavrin::core::Narrow;

namespace {

// Flushes after each line, so that what was said is out even if the process ends abruptly right
// after.
void say(const std::string& line) {
  std::fprintf(stderr, "webview2: %s\n", line.c_str());
  std::fflush(stderr);
}

// Runs work later on the thread that made the first object, through its loop.
class Later {
 public:
  // Moves fn to the heap because the message outlives this call; the window procedure runs it and
  // deletes it. Posting may be done from another thread, as the wait callback in watchBrowserExit
  // does, and the work still runs on the window's thread.
  static void Post(std::function<void()> fn) {
    // Made by the first call, and a window's messages are handled on the thread that created it.
    // The first Post therefore has to come from the thread that runs the message loop; here the
    // exported function makes it.
    static HWND window = make();
    PostMessageW(window, WM_APP, 0,
                 reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
  }

 private:
  static HWND make() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      // Messages other than WM_APP, among them those sent while the window is being created, carry
      // no function in lParam and must not reach the cast below.
      if (message != WM_APP) return DefWindowProcW(hwnd, message, wParam, lParam);
      auto* fn = reinterpret_cast<std::function<void()>*>(lParam);
      (*fn)();
      // Freed only after the call, since the running function still uses its captures.
      delete fn;
      return 0;
    };
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"FakeWebView2Later";
    RegisterClassW(&wc);
    // HWND_MESSAGE makes a message-only window, which is never shown and exists just to receive
    // posted messages.
    return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           wc.hInstance, nullptr);
  }
};

// Copies text into memory from the COM task allocator, because the receiver of a returned COM
// string frees it with CoTaskMemFree. The extra character is the terminator: "/" takes two
// wchar_t, four bytes on Windows.
LPWSTR comString(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  wcscpy(out, text.c_str());
  return out;
}

// Reference counting and QueryInterface shared by the COM objects below. The count starts at one,
// which is the creator's reference: code that calls new either hands that reference to its caller
// or releases it when done.
template <class... I>
class Object : public I... {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied to a local because refs_ no longer exists once the object has deleted
    // itself.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    // IUnknown is answered for every object; other interfaces only where the class overrides
    // answers. On refusal the out pointer stays null and no reference is added.
    if (!IsEqualIID(riid, IID_IUnknown) && !answers(riid)) return E_NOINTERFACE;
    *out = static_cast<void*>(this);
    // The caller gets a reference of its own and must release it.
    AddRef();
    return S_OK;
  }
  virtual ~Object() = default;

 protected:
  virtual bool answers(REFIID) const { return false; }

 private:
  std::atomic<ULONG> refs_{1};
};

// Overrides an interface method that the fake does not play with a body that fails with E_NOTIMPL.
// A backend that starts to rely on such a method gets an error, and its out parameters are left
// untouched.
#define NOT_USED(name, ...)                              \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { \
    return E_NOTIMPL;                                    \
  }

// Reports the switches the backend sets, and remembers none of them. WebView::get_Settings makes a
// new object on each call, so a value stored here would not be seen by the next caller anyway.
class Settings final : public Object<ICoreWebView2Settings> {
 public:
  NOT_USED(get_IsScriptEnabled, BOOL*)
  NOT_USED(put_IsScriptEnabled, BOOL)
  NOT_USED(get_IsWebMessageEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override {
    return note("web messages", v);
  }
  NOT_USED(get_AreDefaultScriptDialogsEnabled, BOOL*)
  NOT_USED(put_AreDefaultScriptDialogsEnabled, BOOL)
  NOT_USED(get_IsStatusBarEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override {
    return note("status bar", v);
  }
  NOT_USED(get_AreDevToolsEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return note("dev tools", v); }
  NOT_USED(get_AreDefaultContextMenusEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    return note("context menus", v);
  }
  NOT_USED(get_AreHostObjectsAllowed, BOOL*)
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override {
    return note("host objects", v);
  }
  NOT_USED(get_IsZoomControlEnabled, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return note("zoom", v); }
  NOT_USED(get_IsBuiltInErrorPageEnabled, BOOL*)
  NOT_USED(put_IsBuiltInErrorPageEnabled, BOOL)

 private:
  // Any nonzero BOOL counts as on.
  static HRESULT note(const char* name, BOOL on) {
    say(std::string("setting ") + name + (on ? " on" : " off"));
    return S_OK;
  }
};

// Keeps what CreateWebResourceResponse was told, for WebView::navigate to report. The backend sees
// it only as IUnknown, and the body's bytes are not kept, just their number.
class Response final : public Object<IUnknown> {
 public:
  int status = 0;
  std::wstring headers;
  ULONG64 size = 0;
};

// Carries one navigation's address to the starting handlers and their verdict back: navigate reads
// cancel after the last handler has run.
class StartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit StartingArgs(std::wstring u) : uri(std::move(u)) {}
  std::wstring uri;
  // The navigation goes ahead unless a handler sets this. With several handlers the last value put
  // wins.
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = comString(uri);
    return S_OK;
  }
  NOT_USED(get_IsUserInitiated, BOOL*)
  NOT_USED(get_IsRedirected, BOOL*)
  NOT_USED(get_RequestHeaders, IUnknown**)
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
    *out = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  NOT_USED(get_NavigationId, UINT64*)
};

class CompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  // navigate passes TRUE with 0 for a finished navigation, and FALSE with
  // kWebErrorOperationCanceled for a refused one.
  CompletedArgs(BOOL ok, int s) : success(ok), status(s) {}
  BOOL success;
  int status;
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
    *out = success;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* out) override {
    *out = status;
    return S_OK;
  }
  NOT_USED(get_NavigationId, UINT64*)
};

// {0000001D-0000-0000-C000-000000000046}
constexpr IID kIID_IMallocSpy = {
    0x0000001d, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Watches the task allocator's frees, to tell whether the backend freed a
// text it was handed.
class FreeWatch final : public Object<IMallocSpy> {
 public:
  // The address of the text under watch, only compared and never followed. It is null while
  // nothing is watched. Both fields are atomic because the allocator calls the spy on whichever
  // thread is freeing.
  std::atomic<void*> watched{nullptr};
  std::atomic<bool> freed{false};
  // The hooks from here on hand sizes and pointers through unchanged, so allocation behaves as it
  // would without the spy. Only PreFree looks at what passes.
  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T n) override { return n; }
  void* STDMETHODCALLTYPE PostAlloc(void* p) override { return p; }
  void* STDMETHODCALLTYPE PreFree(void* p, BOOL) override {
    // Null is left out because watched is null while idle, and a free of null would otherwise
    // match it.
    if (p && p == watched.load()) freed = true;
    return p;
  }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  // The allocator resizes the block it finds in next, so the pointer has to be passed on there as
  // well.
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* p, SIZE_T n, void** next, BOOL) override {
    *next = p;
    return n;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* p, BOOL) override { return p; }
  void* STDMETHODCALLTYPE PreGetSize(void* p, BOOL) override { return p; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T n, BOOL) override { return n; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* p, BOOL) override { return p; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}

 protected:
  // CoRegisterMallocSpy asks the object for this interface and refuses it without a positive
  // answer.
  bool answers(REFIID riid) const override { return IsEqualIID(riid, kIID_IMallocSpy); }
};

// With FAKE_WEBVIEW2_UNREADABLE_METHOD set, requests cannot say their
// method, and the watch sees whether their address was freed.
FreeWatch* unreadableMethods() {
  // Decided once, at the first request, and kept for the life of the process. Callers take null to
  // mean that requests behave normally, which is also the outcome when the spy cannot be
  // registered.
  static FreeWatch* watch = []() -> FreeWatch* {
    // With no buffer the call returns the size needed, terminator included. Setting the variable
    // at all is therefore enough, whatever its value.
    if (!GetEnvironmentVariableW(L"FAKE_WEBVIEW2_UNREADABLE_METHOD", nullptr, 0)) return nullptr;
    auto* made = new FreeWatch();
    if (FAILED(CoRegisterMallocSpy(made))) {
      say("cannot watch the allocator");
      return nullptr;
    }
    return made;
  }();
  return watch;
}

class Request final : public Object<ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring u) : uri(std::move(u)) {}
  std::wstring uri;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    *out = comString(uri);
    // The watch starts once the text has been allocated. The flag is cleared before the new
    // address is stored, so a free of this text is not wiped out again. Only the text from the
    // latest call is watched.
    if (FreeWatch* watch = unreadableMethods()) {
      watch->freed = false;
      watch->watched = *out;
    }
    return S_OK;
  }
  NOT_USED(put_Uri, LPCWSTR)
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override {
    // Fails with no text. A backend that has already taken the address must then free it on its
    // error path, and navigate reports whether it did.
    if (unreadableMethods()) {
      *out = nullptr;
      return E_FAIL;
    }
    *out = comString(L"GET");
    return S_OK;
  }
};

class RequestArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  // Takes over the caller's reference to r instead of adding one; the destructor releases it.
  explicit RequestArgs(Request* r) : request(r) {}
  ~RequestArgs() override {
    request->Release();
    if (response) response->Release();
  }
  Request* request;
  // Null until a handler answers, which navigate reports as nothing served.
  IUnknown* response = nullptr;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    // The reference added here belongs to the caller, apart from the one this object holds.
    request->AddRef();
    *out = request;
    return S_OK;
  }
  NOT_USED(get_Response, IUnknown**)
  HRESULT STDMETHODCALLTYPE put_Response(IUnknown* value) override {
    // Holds one reference, to the latest answer only. Putting null takes the answer back.
    if (response) response->Release();
    response = value;
    if (response) response->AddRef();
    return S_OK;
  }
};

class FailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit FailedArgs(int k) : kind(k) {}
  int kind;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* out) override {
    *out = kind;
    return S_OK;
  }
};

// Plays the page. The add_ methods store handlers, Navigate queues a page load, and navigate calls
// the handlers in the order of a load. The remove_ methods all fail, so a stored handler stays
// until the view is destroyed.
class WebView final : public Object<ICoreWebView2> {
 public:
  // The address of the last navigation that was let through; a refused one leaves it as it was.
  std::wstring source = L"about:blank";
  std::vector<ICoreWebView2ProcessFailedEventHandler*> failed;
  std::vector<ICoreWebView2NavigationStartingEventHandler*> starting;
  std::vector<ICoreWebView2NavigationCompletedEventHandler*> completed;
  std::vector<ICoreWebView2WebResourceRequestedEventHandler*> resources;
  std::vector<std::wstring> filters;
  // Set by Controller::Close or by BrowserExited. Work still queued at that moment finds it set
  // and does nothing.
  bool closed = false;

  ~WebView() override {
    for (auto* h : starting) h->Release();
    for (auto* h : completed) h->Release();
    for (auto* h : resources) h->Release();
    for (auto* h : failed) h->Release();
  }

  // The browser process ended under this web view.
  void BrowserExited() {
    if (closed) return;
    // A handler may release the last outside reference to this view while it runs, yet members are
    // used after the loop. This reference keeps the view alive until the end.
    AddRef();
    auto* args = new FailedArgs(kBrowserProcessExited);
    // A handler may register another one and so reallocate failed in the middle of the loop. The
    // copy avoids that, and the references keep each handler alive until its turn.
    std::vector<ICoreWebView2ProcessFailedEventHandler*> handlers = failed;
    for (auto* h : handlers) h->AddRef();
    for (auto* h : handlers) {
      h->Invoke(this, args);
      h->Release();
    }
    args->Release();
    // Set only after the handlers have run. From here on navigate and a second BrowserExited
    // return at once.
    closed = true;
    Release();
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    *out = new Settings();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = comString(source);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    say("navigate " + Narrow(uri));
    AddRef();
    // The load runs later from the message loop, so Navigate returns before any event fires. The
    // address is copied because the caller's buffer may be gone by then, and the reference taken
    // above keeps the view alive until the work has run.
    Later::Post([this, target = std::wstring(uri)] {
      navigate(target);
      Release();
    });
    return S_OK;
  }
  NOT_USED(NavigateToString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* token) override {
    return keep(starting, h, token);
  }
  NOT_USED(remove_NavigationStarting, EventRegistrationToken)
  NOT_USED(add_ContentLoading, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_ContentLoading, EventRegistrationToken)
  NOT_USED(add_SourceChanged, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_SourceChanged, EventRegistrationToken)
  NOT_USED(add_HistoryChanged, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_HistoryChanged, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventRegistrationToken* token) override {
    return keep(completed, h, token);
  }
  NOT_USED(remove_NavigationCompleted, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler* h, EventRegistrationToken* token) override {
    // The handler is not kept, because the fake plays no frame navigations and would never call
    // it. The token is zero, unlike the ones keep gives out.
    h->AddRef();
    h->Release();
    token->value = 0;
    say("frame navigations watched");
    return S_OK;
  }
  NOT_USED(remove_FrameNavigationStarting, EventRegistrationToken)
  NOT_USED(add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_FrameNavigationCompleted, EventRegistrationToken)
  NOT_USED(add_ScriptDialogOpening, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_ScriptDialogOpening, EventRegistrationToken)
  NOT_USED(add_PermissionRequested, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_PermissionRequested, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* token) override {
    say("process failures watched");
    return keep(failed, h, token);
  }
  NOT_USED(remove_ProcessFailed, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    std::string text = Narrow(script);
    // Compared as the exact start of the script. Even a change of spacing in the backend's guard
    // turns the reported line to "anywhere".
    std::string guard =
        "if (window === window.top && location.origin === \"https://loomview.localhost\")";
    say(std::string("script added, ") + (text.starts_with(guard) ? "own origin only" : "anywhere") +
        (text.find("__loomview_receive") != std::string::npos ? ", with the runtime" : "") +
        (text.find("chrome.webview") != std::string::npos ? ", with the bridge" : ""));
    // Completion is reported through the loop, after this call has returned, so the handler needs
    // a reference until then. Each script gets the same id, which is enough as removing scripts is
    // not played.
    handler->AddRef();
    Later::Post([handler] {
      handler->Invoke(S_OK, L"1");
      handler->Release();
    });
    return S_OK;
  }
  NOT_USED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  NOT_USED(ExecuteScript, LPCWSTR, IUnknown*)
  NOT_USED(CapturePreview, int, IStream*, IUnknown*)
  NOT_USED(Reload)
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    say("page got " + Narrow(json));
    return S_OK;
  }
  NOT_USED(PostWebMessageAsString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler*,
                                                   EventRegistrationToken* token) override {
    // No page runs to send messages, so the handler is neither kept nor called.
    token->value = 0;
    say("page messages watched");
    return S_OK;
  }
  NOT_USED(remove_WebMessageReceived, EventRegistrationToken)
  NOT_USED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, IUnknown*)
  NOT_USED(get_BrowserProcessId, UINT32*)
  NOT_USED(get_CanGoBack, BOOL*)
  NOT_USED(get_CanGoForward, BOOL*)
  NOT_USED(GoBack)
  NOT_USED(GoForward)
  NOT_USED(GetDevToolsProtocolEventReceiver, LPCWSTR, IUnknown**)
  NOT_USED(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                   EventRegistrationToken* token) override {
    token->value = 0;
    say("new windows watched");
    return S_OK;
  }
  NOT_USED(remove_NewWindowRequested, EventRegistrationToken)
  NOT_USED(add_DocumentTitleChanged, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_DocumentTitleChanged, EventRegistrationToken)
  NOT_USED(get_DocumentTitle, LPWSTR*)
  NOT_USED(AddHostObjectToScript, LPCWSTR, VARIANT*)
  NOT_USED(RemoveHostObjectFromScript, LPCWSTR)
  NOT_USED(OpenDevToolsWindow)
  NOT_USED(add_ContainsFullScreenElementChanged, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_ContainsFullScreenElementChanged, EventRegistrationToken)
  NOT_USED(get_ContainsFullScreenElement, BOOL*)
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* token) override {
    return keep(resources, h, token);
  }
  NOT_USED(remove_WebResourceRequested, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
    // The context is only reported. Matching in filtered goes by the address alone.
    say("requests answered for " + Narrow(uri) + " context " + std::to_string(context));
    filters.push_back(uri);
    return S_OK;
  }
  NOT_USED(RemoveWebResourceRequestedFilter, LPCWSTR, int)
  NOT_USED(add_WindowCloseRequested, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_WindowCloseRequested, EventRegistrationToken)

 private:
  template <class H>
  static HRESULT keep(std::vector<H*>& list, H* handler, EventRegistrationToken* token) {
    // The list owns this reference and the view's destructor releases it. The token is the
    // handler's position counted from one: the first in a list gets 1, the second 2. Lists never
    // shrink, so tokens do not repeat within one.
    handler->AddRef();
    list.push_back(handler);
    token->value = static_cast<__int64>(list.size());
    return S_OK;
  }

  bool filtered(const std::wstring& uri) const {
    for (const std::wstring& filter : filters) {
      std::wstring prefix = filter.substr(0, filter.find(L'*'));
      if (uri.starts_with(prefix)) return true;
    }
    return false;
  }

  // Plays one load in order: starting handlers, then the request if a filter matches, then the new
  // source, then completion. It is reached only through the work Navigate posts, so it runs on the
  // loop's thread.
  void navigate(const std::wstring& uri) {
    if (closed) return;
    auto* args = new StartingArgs(uri);
    for (auto* h : starting) h->Invoke(this, args);
    // Read before the release, which may destroy args.
    bool cancelled = args->cancel;
    args->Release();
    if (cancelled) {
      say("navigation refused " + Narrow(uri));
      // A refused navigation still completes, as a failure, and returns before a request is made
      // or source changes.
      auto* done = new CompletedArgs(FALSE, kWebErrorOperationCanceled);
      for (auto* h : completed) h->Invoke(this, done);
      done->Release();
      return;
    }
    // An address outside the filters is not put to the backend and simply completes as a success.
    if (filtered(uri)) {
      auto* request = new RequestArgs(new Request(uri));
      for (auto* h : resources) h->Invoke(this, request);
      // The cast relies on the answer having been made by CreateWebResourceResponse of this
      // library, the one place that creates a Response.
      auto* response = static_cast<Response*>(request->response);
      if (response) {
        // The header name must match in case and be followed by a colon and one space to count.
        bool policy = response->headers.find(L"Content-Security-Policy: ") != std::wstring::npos;
        say("served " + Narrow(uri) + " " + std::to_string(response->status) + " " +
            std::to_string(response->size) + " bytes" + (policy ? ", with its policy" : ""));
      } else {
        say("nothing served for " + Narrow(uri));
      }
      // Asked once the handlers have returned, so the backend must have freed the address by then.
      // Clearing watched afterwards keeps a later block at the same address from being taken for
      // this text.
      if (FreeWatch* watch = unreadableMethods()) {
        say(std::string("request address ") + (watch->freed ? "freed" : "not freed"));
        watch->watched = nullptr;
      }
      // Comes after the report because it drops the reference that keeps the response alive.
      request->Release();
    }
    source = uri;
    // Reached even when nothing was served: the load then still completes as a success.
    auto* done = new CompletedArgs(TRUE, 0);
    for (auto* h : completed) h->Invoke(this, done);
    done->Release();
  }
};

// Holds one reference to its view. The environment and the backend hold their own, so the view can
// outlive the controller.
class Controller final : public Object<ICoreWebView2Controller2> {
 public:
  Controller() : view_(new WebView()) {}
  ~Controller() override { view_->Release(); }

  NOT_USED(get_IsVisible, BOOL*)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
  NOT_USED(get_Bounds, RECT*)
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
  NOT_USED(get_ZoomFactor, double*)
  NOT_USED(put_ZoomFactor, double)
  NOT_USED(add_ZoomFactorChanged, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_ZoomFactorChanged, EventRegistrationToken)
  NOT_USED(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return S_OK; }
  NOT_USED(add_MoveFocusRequested, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_MoveFocusRequested, EventRegistrationToken)
  NOT_USED(add_GotFocus, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_GotFocus, EventRegistrationToken)
  NOT_USED(add_LostFocus, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_LostFocus, EventRegistrationToken)
  NOT_USED(add_AcceleratorKeyPressed, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_AcceleratorKeyPressed, EventRegistrationToken)
  NOT_USED(get_ParentWindow, HWND*)
  NOT_USED(put_ParentWindow, HWND)
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    say("web view closed");
    // Only marks the view. The object stays valid for those who still hold it, while queued loads
    // and a later browser exit pass it by.
    view_->closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    view_->AddRef();
    *out = view_;
    return S_OK;
  }
  // Lends the pointer without adding a reference; Environment adds its own before storing it.
  WebView* View() const { return view_; }
  NOT_USED(get_DefaultBackgroundColor, COREWEBVIEW2_COLOR*)
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
    char text[32];
    // Alpha comes last: red 255, green 128, blue 0 and alpha 255 print as #FF8000FF. That is nine
    // characters and a terminator, well within the buffer.
    std::snprintf(text, sizeof(text), "#%02X%02X%02X%02X", c.R, c.G, c.B, c.A);
    say(std::string("background ") + text);
    return S_OK;
  }

 protected:
  bool answers(REFIID riid) const override {
    return IsEqualIID(riid, kIID_ICoreWebView2Controller2);
  }

 private:
  WebView* view_;
};

// How many web views are still to be refused, from the test's variable.
int refusalsLeft() {
  // Read once, on the first call. An unset variable, or text that is not a number, means no
  // refusals.
  static int left = [] {
    wchar_t text[16] = L"";
    return GetEnvironmentVariableW(L"FAKE_WEBVIEW2_REFUSE_CONTROLLERS", text, 16) ? _wtoi(text) : 0;
  }();
  // Returns the count before lowering it, so a start value of 2 gives 2, 1, then 0 from there on.
  // Each call uses up one refusal, and must therefore be made just once for each web view asked
  // for.
  return left > 0 ? left-- : 0;
}

// Makes controllers through the loop and keeps a reference to each view, so that the end of the
// browser process can be reported to all of them. The views are released with the environment.
class Environment final : public Object<ICoreWebView2Environment> {
 public:
  ~Environment() override {
    for (WebView* view : views_) view->Release();
  }

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // The failure is returned directly here, and the handler is not called. A refusal ordered by
    // the test's variable instead returns S_OK and fails later through the handler.
    if (exited_) {
      say("web view asked of an ended environment");
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    wchar_t cls[64] = L"";
    GetClassNameW(parent, cls, 64);
    // Decided now and not in the posted work, so refusals fall on requests in the order they were
    // made.
    bool refuse = refusalsLeft() > 0;
    say(std::string(refuse ? "web view refused in a " : "web view made in a ") + Narrow(cls) +
        " window");
    // Both references last until the posted work has run, as the caller may drop its own as soon
    // as this returns.
    handler->AddRef();
    AddRef();
    Later::Post([this, handler, refuse] {
      if (refuse) {
        handler->Invoke(E_FAIL, nullptr);
      } else {
        auto* controller = new Controller();
        controller->View()->AddRef();
        // Stored before the handler runs, so the view is already known to BrowserExited by the
        // time the backend receives it.
        views_.push_back(controller->View());
        handler->Invoke(S_OK, controller);
        // Drops the creator's reference. A handler that wants to keep the controller must have
        // added its own during Invoke.
        controller->Release();
      }
      handler->Release();
      Release();
    });
    return S_OK;
  }

  // Its browser process ended: each of its web views says so.
  void BrowserExited() {
    if (exited_) return;
    // Set before the views are told, so a failure handler that at once asks for a new web view
    // here is turned away.
    exited_ = true;
    say("browser process exited");
    // Loops over a copy because a creation posted before the exit does not check exited_ and could
    // still add to views_ if a handler runs the message loop.
    std::vector<WebView*> views = views_;
    for (WebView* view : views) view->BrowserExited();
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR,
                                                      LPCWSTR headers, IUnknown** out) override {
    auto* response = new Response();
    response->status = status;
    // A null pointer becomes empty text, since a std::wstring must not be made from null.
    response->headers = headers ? headers : L"";
    STATSTG stat{};
    // The size comes from the stream's own data, without reading the body, and stays 0 with no
    // stream or a failed Stat. STATFLAG_NONAME leaves out the stream's name, which would otherwise
    // have to be freed.
    if (content && SUCCEEDED(content->Stat(&stat, STATFLAG_NONAME))) {
      response->size = stat.cbSize.QuadPart;
    }
    *out = response;
    return S_OK;
  }
  NOT_USED(get_BrowserVersionString, LPWSTR*)
  NOT_USED(add_NewBrowserVersionAvailable, IUnknown*, EventRegistrationToken*)
  NOT_USED(remove_NewBrowserVersionAvailable, EventRegistrationToken)

 private:
  std::vector<WebView*> views_;
  bool exited_ = false;
};

// The newest environment, whose browser process the test may end.
Environment* newest = nullptr;

// Called for each environment, but registers the wait only once, so one event serves the whole
// process. Whichever environment is the newest when the posted work runs is the one that ends.
void watchBrowserExit() {
  static HANDLE event = [] {
    std::wstring name =
        L"Local\\fake-webview2-browser-exit-" + std::to_wstring(GetCurrentProcessId());
    // Auto-reset and unset at first: each time the test sets the event, one callback is released
    // and the event clears itself.
    return CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  }();
  // Doubles as the mark that the wait is registered. It is never unregistered, so the watch lasts
  // as long as the process.
  static HANDLE wait = nullptr;
  if (!event || wait) return;
  RegisterWaitForSingleObject(
      &wait, event,
      [](void*, BOOLEAN) {
        // The wait's callback runs on a thread pool thread. Posting moves the work to the loop's
        // thread, where newest and the views are otherwise used.
        Later::Post([] {
          if (newest) newest->BrowserExited();
        });
      },
      nullptr, INFINITE, WT_EXECUTEDEFAULT);
}

// Reads one option through the given getter and keeps three outcomes apart: a failed call, a null
// text, and a text in quotes, so that an empty one shows as ''.
std::string optionText(ICoreWebView2EnvironmentOptions* options,
                       HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*get)(LPWSTR*)) {
  LPWSTR value = nullptr;
  if (FAILED((options->*get)(&value))) return "(failed)";
  if (!value) return "(null)";
  std::string text = "'" + Narrow(value) + "'";
  // The getter's text comes from the task allocator and belongs to the caller, so it is freed once
  // copied.
  CoTaskMemFree(value);
  return text;
}

}  // namespace

// The entry point the backend calls for an environment. It reports the arguments and queues the
// rest, so it returns S_OK before the handler hears anything. The caller's thread must run a
// message loop, or the handler is never called.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(
        BOOL, int runtimeType, LPCWSTR userDataFolder, IUnknown* options,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // These stay "none" when no options are given or the object does not offer the options
  // interface, which tells that case from a failed or null option.
  std::string target = "none", arguments = "none", language = "none";
  ICoreWebView2EnvironmentOptions* given = nullptr;
  if (options && SUCCEEDED(options->QueryInterface(kIID_ICoreWebView2EnvironmentOptions,
                                                   reinterpret_cast<void**>(&given)))) {
    target =
        optionText(given, &ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion);
    arguments = optionText(given, &ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments);
    language = optionText(given, &ICoreWebView2EnvironmentOptions::get_Language);
    given->Release();
  }
  say("environment for runtime type " + std::to_string(runtimeType) + ", data in " +
      (userDataFolder ? Narrow(userDataFolder) : std::string("(none)")) + ", target version " +
      target + ", arguments " + arguments + ", language " + language);
  // Keeps the handler alive until the posted work has called it.
  handler->AddRef();
  Later::Post([handler] {
    watchBrowserExit();
    auto* env = new Environment();
    // newest holds a reference of its own, moved here from the former environment to the new one.
    // The former may live on through the backend's references, but the test's event no longer
    // reaches it.
    if (newest) newest->Release();
    newest = env;
    newest->AddRef();
    handler->Invoke(S_OK, env);
    // Drops the creator's reference; newest and whatever the handler added keep the environment
    // alive.
    env->Release();
    handler->Release();
  });
  return S_OK;
}
