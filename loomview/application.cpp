// The application's rules, whatever the desktop: the UI thread's queue, the
// phases of the loop, tasks, events, the shutdown sequence, asset answers.
#include <cxxabi.h>

#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "core/stacktrace.h"
#include "loomview/core.h"
#include "loomview_page_runtime.h"

namespace loomview {

namespace detail {

namespace {

// Runs fn and turns an escaping exception into an error record.
void guarded(const Logger& logger, const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation in glibc unwinds the stack with this exception. It has to go on: if
    // catch (...) swallowed it, the process would abort.
    throw;
  } catch (...) {
    // Both the trace and std::current_exception() are read inside the handler, where the exception
    // is still current.
    std::string trace = core::CaughtStackTrace();
    logger.Error("panic in " + name, {{"panic", core::DescribeFailure(std::current_exception())},
                                      {"stacktrace", trace}});
  }
}

}  // namespace

// Reads options.LogHandler from the member, because opts has already been moved from. This relies
// on options being declared before logger, and logger before assetLogger.
Core::Core(ApplicationOptions opts)
    : options(std::move(opts)), logger(options.LogHandler), assetLogger(logger.WithGroup("asset")) {
  std::tie(ctx, cancel) = core::WithCancel(core::Context::Background());
  for (const BoundService& service : options.Services) {
    for (const auto& [name, op] : service.Operations) {
      // Operation "Read" of service "Files" is found as "Files.Read". The map keeps a pointer into
      // options.Services, so that list must not change once the Core is built.
      operations.emplace(service.Name + "." + name, &op);
    }
  }
}

Core::~Core() = default;

// Second step of construction: the backend is made from a reference to this Core, so it can only
// be handed over afterwards.
void Core::Attach(std::unique_ptr<Backend> made) {
  backend = std::move(made);
}

// False before the loop and after it, even on the thread that calls Run, since uiThread counts
// only while the phase is Running.
bool Core::OnUiThread() const {
  std::lock_guard lock(mu);
  return phase == Phase::Running && std::this_thread::get_id() == uiThread;
}

// Queues fn for the UI thread from any thread. Once the loop has ended fn is dropped without a
// word, so a caller that needs to know uses RunSync.
void Core::Post(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard lock(mu);
    if (phase == Phase::Ended) return;
    // One wake covers everything queued until the next Drain: three posts in a row call Wake once,
    // because the second and third find wakePending set.
    queue.push_back(std::move(fn));
    // Before the loop runs, Run wakes it for what waits here.
    if (phase == Phase::Running && !wakePending) wake = wakePending = true;
  }
  if (wake) backend->Wake();
}

void Core::Drain() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(mu);
    // Cleared under the same lock that takes the queue. A post that comes later finds the flag
    // down and wakes the loop again; otherwise its work could lie in the queue unnoticed.
    wakePending = false;
    work.swap(queue);
  }
  // The work runs without mu, so it may itself call Post or OnUiThread. What it posts goes into
  // the fresh queue and waits for the next Drain.
  for (auto& fn : work) fn();
}

// Returns true once fn has run, false when the loop ended first. Before the loop it waits for Run
// to start, so the thread that is going to call Run must not call it then; IfRunning is the way
// round that.
bool Core::RunSync(const std::function<void()>& fn) {
  // The UI thread runs fn directly; if it queued fn and waited, it would wait for itself.
  if (OnUiThread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<bool>(false);
  // fn is captured by reference, which holds because the caller stays blocked below until fn has
  // run or the loop is over. done is shared, so the closure owns its flag.
  Post([this, &fn, done] {
    fn();
    // The flag changes under mu so that the waiter cannot miss the notification between testing
    // its condition and going to sleep.
    std::lock_guard lock(mu);
    *done = true;
    changed.notify_all();
  });
  std::unique_lock lock(mu);
  changed.wait(lock, [&] { return *done || phase == Phase::Ended; });
  return *done;
}

// Unlike RunSync, does not wait for a loop that has yet to start. If the loop ends between this
// check and the call below, RunSync returns false, so the answer still tells whether fn ran.
bool Core::IfRunning(const std::function<void()>& fn) {
  {
    std::lock_guard lock(mu);
    if (phase != Phase::Running) return false;
  }
  return RunSync(fn);
}

void Core::Go(std::string name, std::function<void()> fn) {
  // The task keeps the Core alive, not the other way round: the pool holds
  // nothing once the task ends.
  tasks.Go([self = shared_from_this(), name = std::move(name), fn = std::move(fn)] {
    guarded(self->logger, name, fn);
  });
}

void Core::EndTasks() {
  {
    // A task that waits for a loop that never ran, or has ended, goes on.
    std::lock_guard lock(mu);
    // This is what releases a RunSync caller stuck before the loop: its wait ends on done or
    // Ended, and clearing the queue alone would satisfy neither. It must come before the pool is
    // closed.
    if (phase == Phase::Before) phase = Phase::Ended;
    queue.clear();
    changed.notify_all();
  }
  tasks.Close();
}

// Gives each listener its own task and its own copy of the event. The list is copied under mu, so
// a listener removed after that point still gets this event.
void Core::Dispatch(const CustomEvent& event) {
  std::vector<std::shared_ptr<std::function<void(const CustomEvent&)>>> targets;
  {
    std::lock_guard lock(mu);
    auto it = listeners.find(event.Name);
    if (it == listeners.end()) return;
    for (const Listener& l : it->second) targets.push_back(l.fn);
  }
  for (auto& target : targets) {
    Go("event " + event.Name, [target, event] { (*target)(event); });
  }
}

void Core::SendToPages(const nlohmann::json& message) {
  std::vector<std::shared_ptr<WindowImpl>> all;
  {
    std::lock_guard lock(mu);
    all = windows;
  }
  for (auto& window : all) {
    // A window without a native counterpart is skipped, so it misses the message. The generation
    // is read at the moment of sending.
    if (window->HasNative()) window->Send(window->Generation(), message);
  }
}

// Passes a URL to the desktop only if its scheme is allowed: file alone when file is set,
// otherwise http, https or mailto. The caller picks the thread.
core::Result<void> Core::OpenUrlOnUi(const std::string& url, bool file) {
  std::size_t colon = url.find(':');
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (file) {
    if (scheme != "file") {
      logger.Warn("folder not opened: not a file URL", {{"url", url}});
      return core::Fail("folder not opened: not a file URL: " + url);
    }
  } else if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    logger.Warn("URL not opened: only http, https and mailto go to the desktop", {{"url", url}});
    return core::Fail("URL not opened: scheme not allowed: " + url);
  }
  if (core::Result<void> opened = backend->OpenUrl(url); !opened) {
    logger.Error("error opening URL", {{"url", url}, {"error", opened.error().Message()}});
    return core::Fail("error opening URL " + url + ": " + opened.error().Message());
  }
  logger.Info("URL opened in the browser", {{"url", url}});
  return {};
}

core::Result<void> Core::Run() {
  {
    std::lock_guard lock(mu);
    if (phase != Phase::Before) return core::Fail("application ran already");
    // Quit came first and has already run the shutdown tasks, so this counts as a normal run and
    // the backend is never opened.
    if (quitStarted) {
      phase = Phase::Ended;
      return {};
    }
  }
  // Without a desktop the application stays before its loop: a later Quit
  // still runs the shutdown tasks.
  if (core::Result<void> opened = backend->Open(); !opened) {
    logger.Error(opened.error().Message());
    return opened;
  }
  bool wake = false;
  {
    std::lock_guard lock(mu);
    phase = Phase::Running;
    uiThread = std::this_thread::get_id();
    // Work posted before the loop has not woken anybody, as Post does so only while Running.
    if (!queue.empty()) wake = wakePending = true;
  }
  if (wake) backend->Wake();

  backend->Start();
  trayDark = backend->TrayPrefersDark();
  std::vector<std::shared_ptr<WindowImpl>> declaredWindows;
  std::vector<std::shared_ptr<TrayImpl>> declaredTrays;
  {
    // Copied so that Create runs without mu held.
    std::lock_guard lock(mu);
    declaredWindows = windows;
    declaredTrays = trays;
  }
  for (auto& window : declaredWindows) window->Create();
  for (auto& tray : declaredTrays) tray->Create();
  logger.Info("application started", {{"name", options.Name}});

  backend->Run();

  std::lock_guard lock(mu);
  // From here Post drops its work, and threads blocked in RunSync wake and return false.
  phase = Phase::Ended;
  queue.clear();
  changed.notify_all();
  // Set by Core::Fail, which ends the loop like any quit; this is how the caller of Run learns the
  // reason.
  if (failure) return core::Fail(*failure);
  return {};
}

void Core::runShutdownTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu);
    // Tasks run from a copy, so one of them may call OnShutdown without deadlock, though a task
    // added at that point is not run. Each is guarded: if the first throws, the second still runs.
    tasks = shutdownTasks;
  }
  for (auto& task : tasks) guarded(logger, "shutdown task", task);
}

void Core::QuitBeforeRun() {
  // No loop, so no windows: the tasks run here, and Run returns at once.
  cancel();
  runShutdownTasks();
}

// The caller must have set quitStarted first, which keeps this to one run. The context is
// cancelled before the shutdown tasks, and these run while windows and trays still exist. The
// backend quits last.
void Core::QuitOnUi() {
  cancel();
  runShutdownTasks();
  std::vector<std::shared_ptr<WindowImpl>> allWindows;
  std::vector<std::shared_ptr<TrayImpl>> allTrays;
  {
    std::lock_guard lock(mu);
    allWindows = windows;
    allTrays = trays;
  }
  for (auto& window : allWindows) window->Destroy();
  for (auto& tray : allTrays) tray->Remove();
  logger.Info("application stopped", {{"name", options.Name}});
  backend->Quit();
}

void Core::WindowClosed() {
  if (!options.QuitOnLastWindowClosed) return;
  {
    std::lock_guard lock(mu);
    for (auto& window : windows) {
      // Any window that still has its native part keeps the application going: with two windows
      // open, closing one stops here.
      if (window->HasNative()) return;
    }
    if (quitStarted) return;
    // Tested and set under one lock, so of several quits arriving together just one goes on to the
    // shutdown.
    quitStarted = true;
  }
  // Not inside the closing window's own callback.
  Post([this] { QuitOnUi(); });
}

void Core::ColourSchemeChanged() {
  trayDark = backend->TrayPrefersDark();
  std::vector<std::shared_ptr<TrayImpl>> all;
  {
    std::lock_guard lock(mu);
    all = trays;
  }
  for (auto& tray : all) tray->ApplyIcon();
}

void Core::SessionEnding() {
  {
    std::lock_guard lock(mu);
    if (quitStarted) return;
    quitStarted = true;
  }
  // Set before the shutdown tasks run, so they can ask Application::SessionEnding. QuitOnUi is
  // then called directly, not posted, so the tasks are done when this returns.
  sessionEnding = true;
  logger.Warn("session ending", {{"name", options.Name}});
  QuitOnUi();
}

void Core::Fail(const core::Error& error) {
  logger.Error(error.Message());
  {
    std::lock_guard lock(mu);
    // The first failure is kept for Run to return, even if a quit is already under way; later ones
    // are only logged.
    if (!failure) failure = error;
    if (quitStarted) return;
    quitStarted = true;
  }
  QuitOnUi();
}

AssetReply Core::Asset(std::string_view method, std::string_view uri) {
  auto started = std::chrono::steady_clock::now();
  std::string_view origin = backend->Origin();
  std::string_view path = internal::AppPath(uri, origin);
  // Another origin gets nothing, whatever it asks for.
  internal::AssetResponse answer = path.empty()
                                       ? internal::ServeAsset({}, method, "/")
                                       : internal::ServeAsset(options.Assets.Files, method, path);
  std::string_view type = answer.ContentType;
  // The MIME type is the content type up to its parameters: "text/html; charset=utf-8" gives
  // "text/html". Without a semicolon, find returns npos and substr keeps the whole.
  AssetReply reply{.Status = answer.Status,
                   .Body = answer.Body,
                   .MimeType = type.substr(0, type.find(';')),
                   .Headers = internal::AssetHeaders(answer)};
  if (!options.Assets.DisableLogging) {
    assetLogger.Debug("asset request",
                      {{"method", std::string(method)},
                       {"path", std::string(path.empty() ? uri : path)},
                       {"status", std::int64_t{answer.Status}},
                       {"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - started)}});
  }
  return reply;
}

std::string_view Core::PageRuntime() const {
  core::Result<std::string_view> script = ReadAsset(loomview_page_runtime, "page.js");
  // A script that cannot be read gives an empty view, not an error.
  return script ? *script : std::string_view();
}

}  // namespace detail

const core::Error& WebViewUnavailable() {
  // One object for the whole process, so every caller gets a reference to the same error.
  static const core::Error error = core::NewSentinel("web view unavailable");
  return error;
}

struct Application::Impl {
  std::shared_ptr<detail::Core> core;
};

// The Core must be owned by a shared_ptr before any task starts, since Core::Go calls
// shared_from_this.
Application::Application(ApplicationOptions options)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<detail::Core>(std::move(options))})) {
  impl_->core->Attach(detail::NewBackend(*impl_->core));
}

Application::~Application() {
  // Does nothing if a quit has already begun. It comes before EndTasks so that the context is
  // cancelled before the task pool is closed.
  Quit();
  impl_->core->EndTasks();
}

core::Result<void> Application::Run() {
  return impl_->core->Run();
}

void Application::Quit() {
  detail::Core& core = *impl_->core;
  bool before = false;
  {
    std::lock_guard lock(core.mu);
    // A second caller returns at once and does not wait for the first one's shutdown to finish.
    if (core.quitStarted) return;
    core.quitStarted = true;
    before = core.phase == detail::Core::Phase::Before;
  }
  if (before) {
    core.QuitBeforeRun();
    return;
  }
  // Blocks until the shutdown has run on the UI thread; if the loop ends first, RunSync gives up.
  core.RunSync([&core] { core.QuitOnUi(); });
}

void Application::OnShutdown(std::function<void()> task) {
  std::lock_guard lock(impl_->core->mu);
  impl_->core->shutdownTasks.push_back(std::move(task));
}

bool Application::SessionEnding() const {
  return impl_->core->sessionEnding;
}

core::Context Application::Context() const {
  // Cancelled at the start of a quit, before the shutdown tasks, whether or not the loop ever ran.
  return impl_->core->ctx;
}

void Application::EmitEvent(const std::string& name, nlohmann::json data) {
  std::shared_ptr<detail::Core> core = impl_->core;
  // Built before data is moved into the local event below.
  nlohmann::json message{{"kind", "event"}, {"name", name}, {"data", data}};
  // Pages hear of the event only while the loop runs; listeners in this process get it in any
  // phase.
  core->IfRunning([&] { core->SendToPages(message); });
  core->Dispatch(CustomEvent{.Name = name, .Data = std::move(data), .Sender = ""});
}

std::function<void()> Application::OnEvent(const std::string& name,
                                           std::function<void(const CustomEvent&)> listener) {
  std::shared_ptr<detail::Core> core = impl_->core;
  std::uint64_t id;
  {
    std::lock_guard lock(core->mu);
    id = core->nextListenerId++;
    core->listeners[name].push_back(
        {id, std::make_shared<std::function<void(const CustomEvent&)>>(std::move(listener))});
  }
  // Holds the Core weakly, so keeping the returned function does not keep the Core alive. Calling
  // it twice is harmless: ids are not reused, and the second call finds nothing to erase.
  return [weak = std::weak_ptr<detail::Core>(core), name, id] {
    std::shared_ptr<detail::Core> core = weak.lock();
    if (!core) return;
    std::lock_guard lock(core->mu);
    auto it = core->listeners.find(name);
    if (it == core->listeners.end()) return;
    std::erase_if(it->second, [id](const detail::Core::Listener& l) { return l.id == id; });
    if (it->second.empty()) core->listeners.erase(it);
  };
}

std::shared_ptr<WebviewWindow> Application::NewWebviewWindow(WebviewWindowOptions options) {
  std::shared_ptr<detail::Core> core = impl_->core;
  if (options.Name.empty()) options.Name = "main";
  auto window = std::make_shared<detail::WindowImpl>(core, std::move(options));
  bool running = false;
  {
    std::lock_guard lock(core->mu);
    core->windows.push_back(window);
    // A window made before the loop is left for Run to create, and one made after a quit has begun
    // is only registered. The caller gets the object either way.
    running = core->phase == detail::Core::Phase::Running && !core->quitStarted;
  }
  if (running) core->RunSync([&] { window->Create(); });
  return window;
}

std::shared_ptr<SystemTray> Application::NewSystemTray() {
  std::shared_ptr<detail::Core> core = impl_->core;
  auto tray = std::make_shared<detail::TrayImpl>(core);
  bool running = false;
  {
    std::lock_guard lock(core->mu);
    core->trays.push_back(tray);
    running = core->phase == detail::Core::Phase::Running && !core->quitStarted;
  }
  if (running) core->RunSync([&] { tray->Create(); });
  return tray;
}

std::shared_ptr<Menu> Application::NewMenu() {
  return std::make_shared<detail::MenuImpl>(impl_->core);
}

core::Result<void> Application::OpenURL(const std::string& url) {
  std::shared_ptr<detail::Core> core = impl_->core;
  // While the loop runs, launching happens on it (GLib reaps the browser there).
  std::optional<core::Result<void>> result;
  core->IfRunning([&] { result = core->OpenUrlOnUi(url); });
  // Still empty if the loop was not running or ended before taking the lambda. The URL is then
  // opened on the calling thread, so it is tried exactly once.
  if (!result) result = core->OpenUrlOnUi(url);
  return *result;
}

core::Result<void> Application::OpenFileURL(const std::string& url) {
  std::shared_ptr<detail::Core> core = impl_->core;
  std::optional<core::Result<void>> result;
  core->IfRunning([&] { result = core->OpenUrlOnUi(url, /*file=*/true); });
  if (!result) result = core->OpenUrlOnUi(url, /*file=*/true);
  return *result;
}

void Application::InvokeSync(std::function<void()> fn) {
  // The result is dropped: if the loop has ended, fn does not run and the caller is not told.
  impl_->core->RunSync(fn);
}

const Logger& Application::GetLogger() const {
  return impl_->core->logger;
}

}  // namespace loomview
