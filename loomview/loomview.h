// loomview: the program's own small desktop framework. One application with
// web-view windows whose pages are served from embedded files, operations of
// bound services that the page calls by name, named events both ways, a
// system tray, and structured log records of its own. The rules live in a
// neutral core; a small backend seam (loomview/backend.h) has one desktop
// behind it: GTK 3 / WebKitGTK 4.1 / Ayatana AppIndicator in loomview/gtk/,
// Win32 / WebView2 in loomview/win32/. Nothing outside loomview includes a
// GTK, WebKit, AppIndicator or Windows GUI header.
//
//   loomview::Application app({.Name = "Tavrin Desktop", .Services = {{"FrontService", ops}},
//                              .LogHandler = handler, .Assets = {.Files = embedded}});
//   auto window = app.NewWebviewWindow({.Title = "Tavrin Desktop", .Width = 350, ...});
//   app.OnEvent("hide", [&](const loomview::CustomEvent&) { window->Hide(); });
//   auto tray = app.NewSystemTray();
//   app.Run();  // the desktop's event loop, on this thread, until Quit()
//
// The page side (injected into every page of the application's own origin):
//
//   const result = await loomview.call("FrontService.LoadString", "UpdateLink", "");
//   const off = loomview.events.on("started", (data) => ...);
//   loomview.events.emit("hide", {});
//   loomview.openURL("https://tavrin.app");
//
// Pages are served from the embedded files on the app's own origin
// (loomview://app/ with WebKitGTK, https://loomview.localhost/ with WebView2)
// with a strict Content-Security-Policy (scripts of the origin only, HTTPS
// fetches allowed); no other origin gets the runtime or reaches the back end.
// A call's promise resolves with the operation's JSON result or rejects with
// the error text (a string). Elements marked data-loomview-drag (and their
// descendants; data-loomview-drag="false" opts out) move the window when
// dragged with the primary button; a press without movement stays a click.
//
// Threads: Run() makes the calling thread the UI thread. Every call from the
// page, every event listener and every menu click runs in a task of its own;
// the public operations below may be called from any thread, and those that
// touch the UI are carried out on the UI thread while the caller waits (or at
// once when the caller is the UI thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace loomview {

namespace core = tavrin::core;

// ---- Structured log records -------------------------------------------------

// The framework's levels; other numbers may occur and lie between them.
inline constexpr int LevelDebug = -4;
inline constexpr int LevelInfo = 0;
inline constexpr int LevelWarn = 4;
inline constexpr int LevelError = 8;

// An attribute's value in its plain form.
using AttrValue =
    std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool,
                 std::chrono::system_clock::time_point, std::chrono::nanoseconds>;

struct Attr {
  std::string Key;
  AttrValue Value;
};

struct Record {
  std::chrono::system_clock::time_point Time{};  // the epoch when not set
  int Level = LevelInfo;
  std::string Message;
  std::uintptr_t PC = 0;  // the code position, 0 when not known
  std::vector<Attr> Attrs;
};

// Where records go. Handlers do not change after creation: WithAttrs and
// WithGroup return new ones.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const core::Context& ctx, int level) const = 0;
  virtual core::Result<void> Handle(const core::Context& ctx, const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(const std::string& name) const = 0;
};

// The framework's own logger over a handler; records carry the time and no
// code position.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler);
  void Log(const core::Context& ctx, int level, std::string message,
           std::vector<Attr> attrs = {}) const;
  void Debug(std::string message, std::vector<Attr> attrs = {}) const;
  void Info(std::string message, std::vector<Attr> attrs = {}) const;
  void Warn(std::string message, std::vector<Attr> attrs = {}) const;
  void Error(std::string message, std::vector<Attr> attrs = {}) const;
  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(const std::string& name) const;
  const std::shared_ptr<Handler>& GetHandler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// ---- Assets -----------------------------------------------------------------

// One embedded file: its path below the embedding root ("dist/index.html")
// and its bytes, which live as long as the program.
struct AssetFile {
  std::string_view Path;
  std::string_view Data;
};

struct AssetOptions {
  std::span<const AssetFile> Files;
  // The folder of Files that holds "index.html" is the web root: "/" serves
  // it and "/assets/x.png" its "assets/x.png".
  bool DisableLogging = false;  // asset requests are debug records unless set
};

// Reads an embedded file by its full path ("dist/assets/logoOn-CnohwuaP.png").
core::Result<std::string_view> ReadAsset(std::span<const AssetFile> files, std::string_view path);

// ---- Bound services and events ----------------------------------------------

// One operation as the page calls it: the JSON list of its arguments in, the
// JSON result out. An error rejects the page's promise with its message.
using Operation = std::function<core::Result<nlohmann::json>(const nlohmann::json& args)>;

struct BoundService {
  std::string Name;                                          // "FrontService"
  std::map<std::string, Operation, std::less<>> Operations;  // "Start", ...
};

struct CustomEvent {
  std::string Name;
  nlohmann::json Data;
  std::string Sender;  // the window's name when the page sent it, else empty
};

// ---- Windows, tray ----------------------------------------------------------

struct RGBA {
  std::uint8_t Red = 255, Green = 255, Blue = 255, Alpha = 255;
};

struct WebviewWindowOptions {
  std::string Name;  // for the log and CustomEvent::Sender; "main" when empty
  std::string Title;
  int Width = 800, Height = 600;    // device-independent pixels
  int MinWidth = 0, MinHeight = 0;  // 0: no limit
  int MaxWidth = 0, MaxHeight = 0;  // 0: no limit
  bool Frameless = false;           // resize edges are the framework's then
  bool DisableResize = false;
  bool Centered = true;
  bool Hidden = false;  // else shown once the page first loaded
  RGBA BackgroundColour;
  std::string URL = "/";
  bool DevToolsEnabled = false;
  bool ZoomControlEnabled = false;
};

class WebviewWindow {
 public:
  virtual ~WebviewWindow() = default;
  virtual const WebviewWindowOptions& Options() const = 0;
  // Creates the native window anew from the options when it was destroyed (a
  // fresh page at the start URL), else shows the existing one.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // The native window exists and is shown.
  virtual bool IsVisible() const = 0;
  // Destroys the native window, as the system's close does.
  virtual void Close() = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
  // Each click runs the action in a task of its own.
  virtual void Add(const std::string& label, std::function<void()> action) = 0;
  virtual void AddSeparator() = 0;
};

class SystemTray {
 public:
  virtual ~SystemTray() = default;
  virtual void SetLabel(const std::string& label) = 0;
  virtual void SetMenu(std::shared_ptr<Menu> menu) = 0;
  // PNG bytes for the light and the dark colour scheme; the tray shows the
  // one that matches the desktop's current preference and follows changes.
  // Kept until the native icon exists; once it does, applied on the UI thread
  // while the caller waits.
  virtual void SetIcon(std::string_view png) = 0;
  virtual void SetDarkModeIcon(std::string_view png) = 0;
  // Both in one update, so that two callers at once cannot leave the light
  // image of one beside the dark image of the other.
  virtual void SetIcons(std::string_view light, std::string_view dark) = 0;
  // A desktop notification from the program: on Linux through the desktop's
  // notification service, on Windows as this icon's notification (a toast on
  // Windows 10 and 11). Shown while the icon exists; before and after, the
  // notification is dropped with a warning record.
  virtual void Notify(const std::string& title, const std::string& body) = 0;
};

// ---- The application --------------------------------------------------------

// A server certificate the page's own requests accept for one host although
// no trusted authority signed it: how a local or test build reaches its
// stand-in service. Releases have none.
struct CertificateException {
  std::string Host;             // "127.0.0.9"
  std::string CertificateFile;  // PEM
};

struct ApplicationOptions {
  std::string Name;
  std::string Description;
  bool QuitOnLastWindowClosed = true;
  std::vector<BoundService> Services;
  std::shared_ptr<Handler> LogHandler;  // records are dropped when null
  AssetOptions Assets;
  std::vector<CertificateException> CertificateExceptions;
  // What the system shows beside the program while its shutdown holds up the
  // end of the user's session (Windows); the name when empty.
  std::string ShutdownReason;
};

// What Run's error wraps when the desktop has no working web view (on
// Windows: no WebView2 runtime). The user was told so already.
const core::Error& WebViewUnavailable();

class Application {
 public:
  explicit Application(ApplicationOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the main loop on this thread until Quit() ends it.
  core::Result<void> Run();

  // The shutdown sequence, on the UI thread, waited for: the application's
  // context is cancelled, the shutdown tasks run in the order of
  // registration, every window closes, the tray is removed, the loop ends.
  // Calls after the first return at once.
  void Quit();

  // A task for the shutdown sequence.
  void OnShutdown(std::function<void()> task);
  // Whether the shutdown under way is the user's session ending: the system
  // then allows the process a few seconds only, so the tasks keep their
  // waits short (a second or so).
  bool SessionEnding() const;

  // Ends when the application starts shutting down.
  core::Context Context() const;

  // Sends the event to every page and to the back-end listeners.
  void EmitEvent(const std::string& name, nlohmann::json data = nlohmann::json::array());
  // Listens for the event from pages and from EmitEvent; each delivery runs in
  // a task of its own. Returns the function that ends the listening.
  std::function<void()> OnEvent(const std::string& name,
                                std::function<void(const CustomEvent&)> listener);

  // Declared now; its native window is made when the loop starts (or at once
  // when it runs already).
  std::shared_ptr<WebviewWindow> NewWebviewWindow(WebviewWindowOptions options);
  std::shared_ptr<SystemTray> NewSystemTray();
  std::shared_ptr<Menu> NewMenu();

  // Hands http, https and mailto links to the desktop; logs and drops the rest.
  core::Result<void> OpenURL(const std::string& url);
  // Shows a local folder, given as a file: URL, in the desktop's file
  // manager. Only the back end may: the page's links stay web and mail ones.
  core::Result<void> OpenFileURL(const std::string& url);

  // Runs fn on the UI thread and waits for it (at once on the UI thread).
  // Before Run the caller waits for the loop to start, so only another thread
  // may call it then; after the loop ended fn is dropped.
  void InvokeSync(std::function<void()> fn);

  const Logger& GetLogger() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace loomview
