// The user's settings beyond the debug switch, and what they make the
// program do on its own:
// - "ShowNotifications": a desktop notification when protection ends
//   without the user turning it off, when a start is refused, and when the
//   remote configuration asks for an update this version must take;
// - "ProtectOnStart": protection turned back on at the next start when it
//   was on as the program last ended (quit, sign-out, shut-down or a crash);
// - the start at sign-in: the system's entry itself is the setting.
//
// Each lives in the local store under its own key ("LastProtection" holds
// whether protection was on, with the run's mode and IP type); the store is
// the single truth, read at each use.
//
//   auto settings = std::make_shared<service::UserSettings>(deps);
//   front->SetSettings(settings);   // runs watched, settings offered to the page
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "autostart/autostart.h"
#include "config/remote_config.h"
#include "core/context.h"
#include "core/error.h"
#include "log/log.h"
#include "service/app_handle.h"
#include "service/types.h"

namespace tavrin::service {

inline constexpr const char* kShowNotificationsKey = "ShowNotifications";
inline constexpr const char* kProtectOnStartKey = "ProtectOnStart";
inline constexpr const char* kLastProtectionKey = "LastProtection";

// The page's own version, which the Home page compares with the remote
// configuration's versions (frontend/src/config.ts, UI_VERSION).
inline constexpr std::string_view kUiVersion = "1.1.0";

// What the settings need of the local store: a key's JSON, null when absent.
struct SettingsStore {
  std::function<core::Result<nlohmann::json>(const std::string& key)> Load;
  std::function<core::Result<void>(const std::string& key, const nlohmann::json& value)> Save;
};

// Shows a desktop notification.
using Notifier = std::function<void(const std::string& title, const std::string& body)>;

// What the user is told about when a run ends.
enum class Notice { None, ProtectionEnded, StartRefused };

struct RunEnd {
  bool started = false;        // the run got as far as "started"
  bool shuttingDown = false;   // the program is quitting: its own stop
  bool refusedBefore = false;  // the start before this one was refused too
};

// A user's stop, the program's end and a start turned away because a run is
// on tell nothing; a refusal is told once until a run starts again.
Notice NoticeFor(const RunEnd& end, const core::Result<void>& result);

// The notification's title and body, in Persian.
struct NoticeText {
  std::string title, body;
};
NoticeText TextOf(Notice notice);
NoticeText RequiredUpdateText();

// Whether the remote configuration asks for an update the page cannot
// dismiss: the page's version sorts before min_version, as texts.
bool RequiresUpdate(const config::RemoteConfigType& remote, std::string_view uiVersion);

// The Settings page's switches as the back end has them.
struct SettingsState {
  bool ShowNotifications = false;
  bool StartAtSignIn = false;
  bool ProtectOnStart = false;
  bool DebugOutput = false;  // the process logger writes debug entries
};

class UserSettings;

// One Start call as the settings see it: the runner emits through it, and
// the front service hands it the call's outcome.
class WatchedRun final : public AppHandle {
 public:
  WatchedRun(std::shared_ptr<UserSettings> settings, ServiceStartReq req,
             std::shared_ptr<AppHandle> app);
  void EmitEvent(const std::string& name) override;
  void OnShutdown(std::function<void()> task) override;
  bool SessionEnding() const override;
  void Quit() override;
  void Ended(const core::Result<void>& result);

 private:
  const std::shared_ptr<UserSettings> settings_;
  const ServiceStartReq req_;
  const std::shared_ptr<AppHandle> app_;
  std::atomic<bool> started_{false};
};

class UserSettings : public std::enable_shared_from_this<UserSettings> {
 public:
  struct Deps {
    SettingsStore store;
    Notifier notify;
    // Null where the system has no sign-in start.
    std::shared_ptr<autostart::Entry> signIn;
    // Whether the process logger writes debug entries.
    std::function<bool()> debugOn;
    // Waits for the remote configuration's first load, or for the context.
    RemoteConfigSource remoteConfig;
    // Module "service" of the program's logger.
    log::Entry logger;
  };
  explicit UserSettings(Deps deps);

  // The page's operations. None fails to the page: failures are logged, and
  // a value that cannot be read shows as off.
  SettingsState Get();
  void SetShowNotifications(bool on);
  // Makes or removes the sign-in entry; gives whether it is there afterwards.
  bool SetStartAtSignIn(bool on);
  void SetProtectOnStart(bool on);
  // The first call of the process: when "ProtectOnStart" is on and
  // protection was on as the program last ended, the mode and IP type to
  // start with, once the remote configuration has loaded; later calls and
  // every other case give none.
  std::optional<ServiceStartReq> TakeResume();

  // The runs, from the front service.
  std::shared_ptr<WatchedRun> Watch(const ServiceStartReq& req, std::shared_ptr<AppHandle> app);
  // The program has begun to quit: the runs it stops stay "on" for the next
  // start, and what waits for the remote configuration gives up.
  void ShuttingDown();
  // Waits for the remote configuration and tells of an update it requires;
  // returns at once when it gave up, or when the program shuts down.
  void WatchRemoteConfig();

 private:
  friend class WatchedRun;
  void runStarted(const ServiceStartReq& req);
  void runEnded(bool started, const core::Result<void>& result);
  void notify(const NoticeText& text);
  bool loadBool(const char* key, std::string_view op);
  void saveValue(const char* key, const nlohmann::json& value, std::string_view op);
  void saveLast(const nlohmann::json& last);

  Deps deps_;
  // Ends at ShuttingDown: the waits for the remote configuration end with it.
  core::Context waits_;
  core::CancelFunc endWaits_;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> resumeTaken_{false};
  std::mutex mu_;  // guards what follows, and orders the writes of the last state
  bool refusedBefore_ = false;
  std::optional<nlohmann::json> lastSaved_;
};

}  // namespace tavrin::service
