// The one object the page talks to. Each operation runs in a task of its own
// (the desktop layer's), never hands an error back to the page, and logs what
// failed. It also carries the tray's on and off switches and the
// application's shutdown task.
//
//   auto front = service::NewFrontService(runner, remote, store, telemetry, logger);
//   front->SetApp(app);                        // also registers OnShutdown
//   front->SetStartCb([&] { tray.On(); });
//   front->SetLogs(logsPage);                  // the Logs page's back end
//   front->SetSettings(settings);              // the user's settings
//   auto ops = service::Bindings(front);       // what the page may call by name
//   auto result = ops.at("LoadString")(nlohmann::json::array({"UpdateLink", ""}));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/remote_config.h"
#include "core/error.h"
#include "localstorage/local_storage.h"
#include "log/logger.h"
#include "logpage/logs_page.h"
#include "service/app_handle.h"
#include "service/tavrin_service.h"
#include "service/types.h"
#include "service/user_settings.h"
#include "telemetry/telemetry.h"

namespace tavrin::service {

// How long the shutdown task waits for telemetry, and at the session's end.
inline constexpr std::chrono::seconds kShutdownFlushLimit{5};
inline constexpr std::chrono::seconds kSessionEndFlushLimit{1};

// Where the Logs page's copy went: its path, empty when none was made.
struct LogsDownload {
  std::string Path;
};

// What protection resumes with at the program's start.
struct ResumeRequest {
  IPType IpMode = IPType::STATIC_IP_TYPE;
  Mode TavrinMode = Mode::FREE_MODE;
};

class FrontService : public std::enable_shared_from_this<FrontService> {
 public:
  // The store, telemetry and logger outlive it: the application object owns
  // them, and it, in that order.
  FrontService(std::shared_ptr<TavrinService> runner, RemoteConfigSource remote,
               localstorage::Store& store, const telemetry::Telemetry& telemetry,
               log::Logger& logger);

  // Set by the application shell before the window opens.
  void SetApp(std::shared_ptr<AppHandle> app);
  void SetStartCb(std::function<void()> cb);
  void SetStopCb(std::function<void()> cb);
  // The Logs page's back end; without it the page reads no records.
  void SetLogs(std::shared_ptr<logpage::LogsPage> page);
  // The user's settings: each run is watched through them (the last state,
  // the notifications), and the page reads and changes them.
  void SetSettings(std::shared_ptr<UserSettings> s);

  // Calls the start callback, then runs one whole run: returns when it ends.
  void Start(const ServiceStartReq& req);
  // Asks the run to end and calls the stop callback; does not wait.
  void Stop();
  void StoreString(const std::string& key, const std::string& value);
  // The text under key; the default (empty when null) when the key is
  // missing; empty when the key holds null or the store cannot be read.
  std::string LoadString(const std::string& key, const std::optional<std::string>& def);
  // Waits for the remote configuration's first load; a cancellation when the
  // application shuts down first.
  core::Result<const config::RemoteConfigType*> GetHomePage();
  void SetDev(bool on);
  // Stops the run and ends the application (the program then ends with code
  // 0, flushing telemetry on its way out).
  void Quit();
  void ClearStorage();
  // The Logs page's reads (see logpage::LogsPage), the clear and the copy in
  // the Downloads folder, whose failure is logged and answered with no path.
  logpage::LogsView ReadLogs(std::int64_t limit);
  logpage::LogsView FollowLogs(const std::string& cursor, std::int64_t limit);
  void ClearLogs();
  LogsDownload DownloadLogs();
  // The Settings page's switches, and the resume after a restart (see
  // UserSettings); without settings the switches read off and do nothing.
  SettingsState GetSettings();
  void SetShowNotifications(bool on);
  bool SetStartAtSignIn(bool on);
  void SetProtectOnStart(bool on);
  // The mode and IP type to start with at once, or none.
  std::optional<ResumeRequest> TakeResume();
  // Where its lines go (the operations table's refusals too).
  log::Logger& Logger() const { return logger_; }

  // The application's shutdown task: end the calls that wait (the home
  // page's), stop, flush telemetry (5 s at most, 1 s when the user's session
  // is ending).
  void OnShutdown();

 private:
  const std::shared_ptr<TavrinService> tvrnService;
  const RemoteConfigSource remoteCfg;
  localstorage::Store& store_;
  const telemetry::Telemetry& telemetry_;
  log::Logger& logger_;
  // Carries the telemetry's hub: every transaction opened here starts from
  // it, a root of its own.
  const core::Context root_;
  std::shared_ptr<AppHandle> app;
  std::function<void()> startCb;
  std::function<void()> stopCb;
  // Ends with the application: what a call waits for gives up then.
  core::Context waits_;
  core::CancelFunc endWaits_;
  std::shared_ptr<logpage::LogsPage> logs;
  std::shared_ptr<UserSettings> settings;
};

std::shared_ptr<FrontService> NewFrontService(std::shared_ptr<TavrinService> runner,
                                              RemoteConfigSource remote, localstorage::Store& store,
                                              const telemetry::Telemetry& telemetry,
                                              log::Logger& logger);

// One operation as the page calls it: the JSON list of its arguments in, the
// JSON result out (null for none). Arguments that do not fit are refused with
// an error, which is also logged; the operation then does not run.
using BoundOperation = std::function<core::Result<nlohmann::json>(const nlohmann::json& args)>;

// The operations of the page's API (frontend/src/bridge/api.json, generated
// into service/page_api.h) by name, each served by the member of its name. The
// table does not compile when its operations, their parameters or their
// results differ from the declaration.
std::map<std::string, BoundOperation, std::less<>> Bindings(std::shared_ptr<FrontService> front);

}  // namespace tavrin::service
