#include "client/client.h"

#include <thread>

#include "autostart/autostart.h"
#include "client/quit_signals.h"
#include "client/slog_handler.h"
#include "config/build_settings.h"
#include "localstorage/local_storage.h"
#include "log/log.h"
#include "logpage/logs_page.h"
#include "service/link_updater_service.h"
#include "service/page_api.h"
#include "service/vex_ctl_service.h"
#include "tavrin_ui_files.h"

namespace tavrin::client {

namespace {

// The runner's view of the desktop application.
class AppHandleAdapter final : public service::AppHandle {
 public:
  explicit AppHandleAdapter(std::shared_ptr<AppRef> app) : app_(std::move(app)) {}
  void EmitEvent(const std::string& name) override {
    app_->With([&](loomview::Application& a) { a.EmitEvent(name, nlohmann::json::array()); });
  }
  void OnShutdown(std::function<void()> task) override {
    app_->With([&](loomview::Application& a) { a.OnShutdown(std::move(task)); });
  }
  bool SessionEnding() const override {
    bool ending = false;
    app_->With([&](loomview::Application& a) { ending = a.SessionEnding(); });
    return ending;
  }
  void Quit() override {
    app_->With([](loomview::Application& a) { a.Quit(); });
  }

 private:
  std::shared_ptr<AppRef> app_;
};

}  // namespace

std::span<const loomview::AssetFile> UIFiles() {
  return tavrin_ui_files;
}

void tray::setIcons(std::string_view light, std::string_view dark) {
  auto lightImage = loomview::ReadAsset(files, light);
  auto darkImage = lightImage;
  if (lightImage && dark != light) darkImage = loomview::ReadAsset(files, dark);
  if (!lightImage || !darkImage) {
    const auto& err = lightImage ? darkImage.error() : lightImage.error();
    log::Entry(logger).WithError(err).Error("error reading systray icon");
    return;
  }
  // The state shows under a dark colour scheme too, not just the program's icon.
  tr->SetIcons(*lightImage, *darkImage);
}

config::StaticConfigType getDefaultConfig() {
  return config::GetStaticConfig();
}

core::Result<std::shared_ptr<service::FrontService>> getFrontService(
    const config::StaticConfigType& cfg, const config::RemoteConfig& remote,
    localstorage::Store& store, const telemetry::Telemetry& telemetry, log::Logger& logger,
    const http::Options& http) {
  auto runner = service::NewTavrinService(cfg, logger);
  if (!runner) return core::Fail(runner.error());
  service::RemoteConfigSource source = [&remote](const core::Context& ctx) {
    return remote.RemoteCfg(ctx);
  };
  // The control connection's reader reuses the runner's threads too.
  (*runner)
      ->WithService(service::NewLinkUpdater(source, service::StringHttpGet(http), logger))
      .WithService(service::NewVexCtlService(source, logger, &(*runner)->Pool()));
  return service::NewFrontService(*runner, source, store, telemetry, logger);
}

namespace {
// The build's "HOST=FILE", if any: local and test builds let the page reach
// their stand-in service, whose certificate no system authority signed.
std::vector<loomview::CertificateException> certificateExceptions() {
  const std::string_view setting = config::build::kUiCertException;
  const std::size_t eq = setting.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  return {{.Host = std::string(setting.substr(0, eq)),
           .CertificateFile = std::string(setting.substr(eq + 1))}};
}

// The Logs page's back end over the log file that the run step opened; the
// folder of a copy is shown through the application made after it.
std::shared_ptr<logpage::LogsPage> newLogsPage(const std::string& logFile,
                                               std::shared_ptr<AppRef> ref) {
  return std::make_shared<logpage::LogsPage>(logpage::LogsPageOptions{
      .logFile = logFile,
      .downloadsDir = logpage::os::UserDownloadsDir,
      .openFolder =
          [ref = std::move(ref)](const std::string& url) {
            ref->With([&](loomview::Application& a) { (void)a.OpenFileURL(url); });
          },
      .now = {},
  });
}
}  // namespace

std::pair<std::unique_ptr<loomview::Application>, std::shared_ptr<AppRef>> getApp(
    const std::shared_ptr<service::FrontService>& front, std::span<const loomview::AssetFile> files,
    log::Logger& logger, const std::string& logFile) {
  auto app = std::make_unique<loomview::Application>(loomview::ApplicationOptions{
      .Name = "Tavrin Desktop",
      .Description = "Tavrin Desktop Application",
      .QuitOnLastWindowClosed = false,
      .Services = {{.Name = std::string(service::page_api::kService),
                    .Operations = service::Bindings(front)}},
      .LogHandler = std::make_shared<SLogHandler>(logger),
      .Assets = {.Files = files},
      .CertificateExceptions = certificateExceptions(),
      // Shown by Windows while the session's end waits for protection to stop.
      .ShutdownReason = "در حال خاموش کردن محافظت تاورین",
  });
  auto ref = std::make_shared<AppRef>(app.get());
  front->SetLogs(newLogsPage(logFile, ref));
  front->SetApp(std::make_shared<AppHandleAdapter>(ref));
  return {std::move(app), std::move(ref)};
}

std::shared_ptr<loomview::WebviewWindow> getWindow(loomview::Application& app, bool hidden) {
  return app.NewWebviewWindow({
      .Name = "main",
      .Title = "Tavrin Desktop",
      .Width = 350,
      .Height = 650,
      .MinWidth = 350,
      .MinHeight = 400,
      .Frameless = true,
      .Centered = true,
      .Hidden = hidden,
      .BackgroundColour = {.Red = 27, .Green = 38, .Blue = 54, .Alpha = 255},
      .URL = "/",
      .DevToolsEnabled = false,
      .ZoomControlEnabled = false,
  });
}

std::shared_ptr<tray> newTray(loomview::Application& app, std::shared_ptr<AppRef> ref,
                              const std::shared_ptr<loomview::WebviewWindow>& window,
                              std::span<const loomview::AssetFile> files, log::Logger& logger) {
  auto tr = app.NewSystemTray();
  tr->SetLabel("Tavrin");
  auto mn = app.NewMenu();
  std::weak_ptr<loomview::WebviewWindow> weakWindow = window;
  mn->Add("نمایش پنجره", [weakWindow] {
    auto w = weakWindow.lock();
    if (!w) return;
    if (w->IsVisible()) {
      w->Hide();
    } else {
      w->Show();
    }
  });
  mn->AddSeparator();
  mn->Add("خروج", [ref = std::move(ref)] { ref->With([](loomview::Application& a) { quit(a); }); });
  tr->SetMenu(mn);
  auto handle = std::make_shared<tray>(tr, mn, files, logger);
  handle->setOffIcon();
  return handle;
}

std::shared_ptr<service::UserSettings> newSettings(const std::shared_ptr<tray>& icon,
                                                   localstorage::Store& store, log::Logger& logger,
                                                   service::RemoteConfigSource remote) {
  const log::Entry clientLogger = log::GetLogger(logger, "pkg.client", "newSettings");
  std::shared_ptr<autostart::Entry> signIn;
  if (auto entry = autostart::ForThisProgram()) {
    signIn = *entry;
  } else {
    clientLogger.WithError(entry.error()).Warn("no sign-in start");
  }
  service::SettingsStore settingsStore{
      .Load = [&store](const std::string& key) -> core::Result<nlohmann::json> {
        auto loaded = store.LoadData<nlohmann::json>(core::Context::Background(), key, {nullptr});
        if (loaded.error) return core::Fail(*loaded.error);
        return loaded.value;
      },
      .Save =
          [&store](const std::string& key, const nlohmann::json& value) {
            return store.SaveData(core::Context::Background(), key, value);
          }};
  return std::make_shared<service::UserSettings>(service::UserSettings::Deps{
      .store = std::move(settingsStore),
      .notify =
          [weak = std::weak_ptr<tray>(icon)](const std::string& title, const std::string& body) {
            if (auto t = weak.lock()) t->notify(title, body);
          },
      .signIn = std::move(signIn),
      .debugOn = [&logger] { return logger.GetLevel() >= log::Level::DEBUG_LEVEL; },
      .remoteConfig = std::move(remote),
      .logger = log::GetLogger(logger, "service"),
  });
}

void quit(loomview::Application& app) {
  app.Quit();
}

core::Result<void> run(const Shell& shell) {
  const auto& front = shell.front;
  log::Logger& logger = shell.logger;
  auto [app, ref] = getApp(front, UIFiles(), logger, shell.logFile);
  // The application goes here, on this thread, once no task uses it: before
  // that, the reference its tasks and watchers hold is cleared.
  struct Release {
    std::shared_ptr<AppRef> ref;
    ~Release() { ref->Clear(); }
  } release{ref};
  auto window = getWindow(*app, shell.hidden);
  std::weak_ptr<loomview::WebviewWindow> weakWindow = window;
  app->OnEvent(std::string(service::page_api::kHide.name),
               [weakWindow](const loomview::CustomEvent&) {
                 if (auto w = weakWindow.lock()) w->Hide();
               });
  auto icon = newTray(*app, ref, window, UIFiles(), logger);
  front->SetStartCb([icon] { icon->setOnIcon(); });
  front->SetStopCb([icon] { icon->setOffIcon(); });
  config::RemoteConfig& remote = shell.remote;
  auto settings = newSettings(icon, shell.store, logger, [&remote](const core::Context& ctx) {
    return remote.RemoteCfg(ctx);
  });
  front->SetSettings(settings);
  // Tells of a required update once the document is in; ends with the run
  // (the settings' shutdown ends its wait).
  std::thread updateWatch([settings] { settings->WatchRemoteConfig(); });
  struct Join {
    std::shared_ptr<service::UserSettings> settings;
    std::thread& watch;
    ~Join() {
      settings->ShuttingDown();
      watch.join();
    }
  } join{settings, updateWatch};
  // The watcher may outlive the run: it reaches the logger only while the
  // application, which the logger outlives, is there.
  WatchQuitSignals([ref = ref, &logger](int sig) {
    ref->With([&](loomview::Application& a) {
      log::GetLogger(logger, "pkg.client", "run").Warnf("received signal {}", sig);
      quit(a);
    });
  });
  // Without the remote configuration the program cannot serve: it ends, and
  // the caller sees why.
  remote.OnGivenUp([ref = ref] { ref->With([](loomview::Application& a) { quit(a); }); });
  struct Unhook {
    config::RemoteConfig& remote;
    ~Unhook() { remote.OnGivenUp(nullptr); }
  } unhook{remote};

  const log::Entry runLogger = log::GetLogger(logger, "pkg.client", "run");
  if (auto ran = app->Run(); !ran) {
    runLogger.WithError(ran.error()).Error("error");
    // Without a web view the program cannot do its work: the framework told
    // the user, and the end is not a normal one.
    if (core::Is(ran.error(), loomview::WebViewUnavailable())) return core::Fail(ran.error());
    return {};
  }
  runLogger.Warn("app run finished");
  return {};
}

core::Result<void> StartGUI(const Shell& shell) {
  return run(shell);
}

}  // namespace tavrin::client
