// The one object the page talks to. Each operation runs in a task of its own
// (the desktop layer's), never hands an error back to the page, and logs what
// failed. It also carries the tray's on and off switches and the
// application's shutdown task.
//
//   auto front = service::NewFrontService(runner, remote, store, telemetry, logger);
//   front->SetApp(app);                        // also registers OnShutdown
//   front->SetStartCb([&] { tray.On(); });
//   auto ops = service::Bindings(front);       // what the page may call by name
//   auto result = ops.at("LoadString")(nlohmann::json::array({"UpdateLink", ""}));
#pragma once

#include <chrono>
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
#include "service/app_handle.h"
#include "service/tavrin_service.h"
#include "service/types.h"
#include "telemetry/telemetry.h"

namespace tavrin::service {

// How long the shutdown task waits for telemetry, and at the session's end.
inline constexpr std::chrono::seconds kShutdownFlushLimit{5};
inline constexpr std::chrono::seconds kSessionEndFlushLimit{1};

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
};

std::shared_ptr<FrontService> NewFrontService(std::shared_ptr<TavrinService> runner,
                                              RemoteConfigSource remote, localstorage::Store& store,
                                              const telemetry::Telemetry& telemetry,
                                              log::Logger& logger);

// One operation as the page calls it: the JSON list of its arguments in, the
// JSON result out (null for none). Arguments that do not fit are refused with
// an error, which is also logged; the operation then does not run.
using BoundOperation = std::function<core::Result<nlohmann::json>(const nlohmann::json& args)>;

// Start, Stop, StoreString, LoadString, GetHomePage, SetDev, Quit and
// ClearStorage by name.
std::map<std::string, BoundOperation, std::less<>> Bindings(std::shared_ptr<FrontService> front);

}  // namespace tavrin::service
