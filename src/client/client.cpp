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
  explicit AppHandleAdapter(std::weak_ptr<loomview::Application> app) : app_(std::move(app)) {}
  void EmitEvent(const std::string& name) override {
    if (auto app = app_.lock()) app->EmitEvent(name, nlohmann::json::array());
  }
  void OnShutdown(std::function<void()> task) override {
    if (auto app = app_.lock()) app->OnShutdown(std::move(task));
  }
  bool SessionEnding() const override {
    auto app = app_.lock();
    return app && app->SessionEnding();
  }

 private:
  std::weak_ptr<loomview::Application> app_;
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
    log::Entry(log::StandardLogger()).WithError(err).Error("error reading systray icon");
    return;
  }
  // The state shows under a dark colour scheme too, not just the program's icon.
  tr->SetIcons(*lightImage, *darkImage);
}

config::StaticConfigType getDefaultConfig() {
  return config::GetStaticConfig();
}

std::shared_ptr<service::FrontService> getFrontService(const config::StaticConfigType& cfg) {
  auto runner = service::NewTavrinService(cfg);
  if (!runner) {
    log::Entry(log::StandardLogger()).WithError(runner.error()).Fatal("");
    return nullptr;
  }
  // The control connection's reader reuses the runner's threads too.
  (*runner)
      ->WithService(service::NewLinkUpdater)
      .WithService(service::VexCtlServiceFactory(
          [](const core::Context& ctx) { return config::RemoteCfg(ctx); }, &(*runner)->Pool()));
  return service::NewFrontService(*runner);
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
std::shared_ptr<logpage::LogsPage> newLogsPage(
    std::shared_ptr<std::weak_ptr<loomview::Application>> appRef) {
  return std::make_shared<logpage::LogsPage>(logpage::LogsPageOptions{
      .logFile = log::GetLogFile("app.log"),
      .downloadsDir = logpage::os::UserDownloadsDir,
      .openFolder =
          [appRef](const std::string& url) {
            if (auto app = appRef->lock()) (void)app->OpenFileURL(url);
          },
      .now = {},
  });
}
}  // namespace

std::shared_ptr<loomview::Application> getApp(const std::shared_ptr<service::FrontService>& front,
                                              std::span<const loomview::AssetFile> files) {
  auto appRef = std::make_shared<std::weak_ptr<loomview::Application>>();
  front->SetLogs(newLogsPage(appRef));
  auto app = std::make_shared<loomview::Application>(loomview::ApplicationOptions{
      .Name = "Tavrin Desktop",
      .Description = "Tavrin Desktop Application",
      .QuitOnLastWindowClosed = false,
      .Services = {{.Name = std::string(service::page_api::kService),
                    .Operations = service::Bindings(front)}},
      .LogHandler = std::make_shared<SLogHandler>(),
      .Assets = {.Files = files},
      .CertificateExceptions = certificateExceptions(),
      // Shown by Windows while the session's end waits for protection to stop.
      .ShutdownReason = "در حال خاموش کردن محافظت تاورین",
  });
  *appRef = app;
  front->SetApp(std::make_shared<AppHandleAdapter>(app));
  return app;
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

std::shared_ptr<tray> newTray(const std::shared_ptr<loomview::Application>& app,
                              const std::shared_ptr<loomview::WebviewWindow>& window,
                              std::span<const loomview::AssetFile> files) {
  auto tr = app->NewSystemTray();
  tr->SetLabel("Tavrin");
  auto mn = app->NewMenu();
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
  std::weak_ptr<loomview::Application> weakApp = app;
  mn->Add("خروج", [weakApp] {
    if (auto a = weakApp.lock()) quit(*a);
  });
  tr->SetMenu(mn);
  auto handle = std::make_shared<tray>(tr, mn, files);
  handle->setOffIcon();
  return handle;
}

std::shared_ptr<service::UserSettings> newSettings(const std::shared_ptr<tray>& icon) {
  const log::Entry logger = log::GetLogger("pkg.client", "newSettings");
  std::shared_ptr<autostart::Entry> signIn;
  if (auto entry = autostart::ForThisProgram()) {
    signIn = *entry;
  } else {
    logger.WithError(entry.error()).Warn("no sign-in start");
  }
  service::SettingsStore store{
      .Load = [](const std::string& key) -> core::Result<nlohmann::json> {
        auto loaded =
            localstorage::LoadData<nlohmann::json>(core::Context::Background(), key, {nullptr});
        if (loaded.error) return core::Fail(*loaded.error);
        return loaded.value;
      },
      .Save =
          [](const std::string& key, const nlohmann::json& value) {
            return localstorage::SaveData(core::Context::Background(), key, value);
          }};
  return std::make_shared<service::UserSettings>(service::UserSettings::Deps{
      .store = std::move(store),
      .notify =
          [weak = std::weak_ptr<tray>(icon)](const std::string& title, const std::string& body) {
            if (auto t = weak.lock()) t->notify(title, body);
          },
      .signIn = std::move(signIn),
      .debugOn = [] { return log::StandardLogger().GetLevel() >= log::Level::DEBUG_LEVEL; },
      .remoteConfig = []() -> const config::RemoteConfigType& { return config::RemoteCfg(); },
  });
}

void quit(loomview::Application& app) {
  app.Quit();
  log::StandardLogger().Exit(0);
  // Only reached when a test replaced the logger's exit.
  std::_Exit(0);
}

void run(const config::StaticConfigType& cfg, bool hidden) {
  auto front = getFrontService(cfg);
  if (!front) return;
  auto app = getApp(front, UIFiles());
  auto window = getWindow(*app, hidden);
  std::weak_ptr<loomview::WebviewWindow> weakWindow = window;
  app->OnEvent(std::string(service::page_api::kHide.name),
               [weakWindow](const loomview::CustomEvent&) {
                 if (auto w = weakWindow.lock()) w->Hide();
               });
  auto icon = newTray(app, window, UIFiles());
  front->SetStartCb([icon] { icon->setOnIcon(); });
  front->SetStopCb([icon] { icon->setOffIcon(); });
  auto settings = newSettings(icon);
  front->SetSettings(settings);
  // Once per process, like the fetch it waits for.
  std::thread([settings] { settings->WatchRemoteConfig(); }).detach();
  WatchQuitSignals([weak = std::weak_ptr<loomview::Application>(app)](int sig) {
    log::GetLogger("pkg.client", "run").Warnf("received signal {}", sig);
    if (auto a = weak.lock()) quit(*a);
    log::StandardLogger().Exit(0);
  });

  const log::Entry logger = log::GetLogger("pkg.client", "run");
  if (auto ran = app->Run(); !ran) {
    logger.WithError(ran.error()).Error("error");
    // Without a web view the program cannot do its work: the framework told
    // the user, and the end is not a normal one.
    if (core::Is(ran.error(), loomview::WebViewUnavailable())) log::StandardLogger().Exit(1);
    return;
  }
  logger.Warn("app run finished");
}

void StartGUI(bool hidden) {
  run(getDefaultConfig(), hidden);
}

}  // namespace tavrin::client
