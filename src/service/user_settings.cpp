#include "service/user_settings.h"

#include <tuple>
#include <utility>

#include "service/errors.h"

namespace tavrin::service {

using json = nlohmann::json;

Notice NoticeFor(const RunEnd& end, const core::Result<void>& result) {
  if (end.shuttingDown || result || core::Is(result.error(), core::Canceled()) ||
      core::Is(result.error(), ErrContextAlready())) {
    return Notice::None;
  }
  if (end.started) return Notice::ProtectionEnded;
  // The page repeats a start every second while it waits: one notice for all.
  return end.refusedBefore ? Notice::None : Notice::StartRefused;
}

NoticeText TextOf(Notice notice) {
  switch (notice) {
    case Notice::ProtectionEnded:
      return {"محافظت تاورین قطع شد",
              "محافظت بدون درخواست شما خاموش شد. برای روشن کردن دوباره، پنجره تاورین را باز کنید."};
    case Notice::StartRefused:
      return {"محافظت تاورین روشن نشد",
              "ارتباط با سرویس DNS تاورین برقرار نشد. از اجرای آن مطمئن شوید و دوباره تلاش کنید."};
    case Notice::None:
      break;
  }
  return {};
}

NoticeText RequiredUpdateText() {
  return {"به روز رسانی تاورین",
          "نسخه جدید برای تاورین منتشر شده است! برای ادامه، تاورین را به روز رسانی کنید."};
}

bool RequiresUpdate(const config::RemoteConfigType& remote, std::string_view uiVersion) {
  return uiVersion < std::string_view(remote.MinVersion);
}

WatchedRun::WatchedRun(std::shared_ptr<UserSettings> settings, ServiceStartReq req,
                       std::shared_ptr<AppHandle> app)
    : settings_(std::move(settings)), req_(std::move(req)), app_(std::move(app)) {}

void WatchedRun::EmitEvent(const std::string& name) {
  // Noted before the page hears it: the page never shows a run that a crash
  // right after would not bring back.
  if (name == "started") {
    started_ = true;
    settings_->runStarted(req_);
  }
  if (app_) app_->EmitEvent(name);
}

void WatchedRun::OnShutdown(std::function<void()> task) {
  if (app_) app_->OnShutdown(std::move(task));
}

bool WatchedRun::SessionEnding() const {
  return app_ && app_->SessionEnding();
}

void WatchedRun::Quit() {
  if (app_) app_->Quit();
}

void WatchedRun::Ended(const core::Result<void>& result) {
  settings_->runEnded(started_, result);
}

UserSettings::UserSettings(Deps deps) : deps_(std::move(deps)) {
  std::tie(waits_, endWaits_) = core::WithCancel(core::Context::Background());
}

bool UserSettings::loadBool(const char* key, std::string_view op) {
  auto value = deps_.store.Load(key);
  if (!value) {
    deps_.logger.WithField("at", std::string(op) + "()")
        .WithField("key", key)
        .WithError(value.error())
        .Error("error reading setting");
    return false;
  }
  return value->is_boolean() && value->get<bool>();
}

void UserSettings::saveValue(const char* key, const json& value, std::string_view op) {
  if (auto saved = deps_.store.Save(key, value); !saved) {
    deps_.logger.WithField("at", std::string(op) + "()")
        .WithField("key", key)
        .WithError(saved.error())
        .Error("error storing setting");
  }
}

SettingsState UserSettings::Get() {
  bool signIn = false;
  if (deps_.signIn) {
    auto exists = deps_.signIn->Exists();
    if (exists) {
      signIn = *exists;
    } else {
      deps_.logger.WithField("at", "UserSettings.Get()")
          .WithError(exists.error())
          .Error("error reading the sign-in entry");
    }
  }
  return {.ShowNotifications = loadBool(kShowNotificationsKey, "UserSettings.Get"),
          .StartAtSignIn = signIn,
          .ProtectOnStart = loadBool(kProtectOnStartKey, "UserSettings.Get"),
          .DebugOutput = deps_.debugOn && deps_.debugOn()};
}

void UserSettings::SetShowNotifications(bool on) {
  saveValue(kShowNotificationsKey, on, "UserSettings.SetShowNotifications");
}

void UserSettings::SetProtectOnStart(bool on) {
  saveValue(kProtectOnStartKey, on, "UserSettings.SetProtectOnStart");
}

bool UserSettings::SetStartAtSignIn(bool on) {
  log::Entry logger = deps_.logger.WithField("at", "UserSettings.SetStartAtSignIn()");
  if (!deps_.signIn) {
    logger.Warn("no sign-in start on this system");
    return false;
  }
  auto changed = on ? deps_.signIn->Make() : deps_.signIn->Remove();
  if (!changed)
    logger.WithField("new value", on)
        .WithError(changed.error())
        .Error("error changing the sign-in entry");
  // What the page shows is what is there, whatever the change did.
  auto exists = deps_.signIn->Exists();
  if (!exists) {
    logger.WithError(exists.error()).Error("error reading the sign-in entry");
    return false;
  }
  return *exists;
}

std::optional<ServiceStartReq> UserSettings::TakeResume() {
  if (resumeTaken_.exchange(true)) return std::nullopt;
  log::Entry logger = deps_.logger.WithField("at", "UserSettings.TakeResume()");
  auto none = [&](std::string_view why) {
    logger.WithField("reason", std::string(why)).Debug("nothing to resume");
    return std::nullopt;
  };
  if (!loadBool(kProtectOnStartKey, "UserSettings.TakeResume")) return none("switched off");
  auto last = deps_.store.Load(kLastProtectionKey);
  if (!last) {
    logger.WithField("key", kLastProtectionKey)
        .WithError(last.error())
        .Error("error reading setting");
    return std::nullopt;
  }
  auto on = last->is_object() ? last->find("On") : last->end();
  if (!last->is_object() || on == last->end() || !on->is_boolean() || !on->get<bool>())
    return none("off at the last end");
  auto req = DecodeServiceStartReq(*last);
  if (!req) {
    logger.WithField("key", kLastProtectionKey)
        .WithError(req.error())
        .Error("error reading setting");
    return std::nullopt;
  }
  // As a click would: the control service needs the server lists anyway.
  if (deps_.remoteConfig) (void)deps_.remoteConfig(waits_);
  logger
      .WithFields({{"mode", static_cast<std::int64_t>(req->TavrinMode)},
                   {"ip type", static_cast<std::int64_t>(req->IpMode)}})
      .Warn("protection was on at the last end: turning it on");
  return *req;
}

std::shared_ptr<WatchedRun> UserSettings::Watch(const ServiceStartReq& req,
                                                std::shared_ptr<AppHandle> app) {
  return std::make_shared<WatchedRun>(shared_from_this(), req, std::move(app));
}

void UserSettings::ShuttingDown() {
  shuttingDown_ = true;
  endWaits_();
}

void UserSettings::saveLast(const json& last) {
  std::lock_guard lock(mu_);
  if (lastSaved_ == last) return;
  if (auto saved = deps_.store.Save(kLastProtectionKey, last); !saved) {
    deps_.logger.WithField("at", "UserSettings.saveLast()")
        .WithField("key", kLastProtectionKey)
        .WithError(saved.error())
        .Error("error storing setting");
    return;
  }
  lastSaved_ = last;
}

void UserSettings::runStarted(const ServiceStartReq& req) {
  saveLast(json{{"On", true},
                {"IpMode", static_cast<std::int64_t>(req.IpMode)},
                {"TavrinMode", static_cast<std::int64_t>(req.TavrinMode)}});
}

void UserSettings::runEnded(bool started, const core::Result<void>& result) {
  const bool down = shuttingDown_;
  Notice notice;
  {
    std::lock_guard lock(mu_);
    notice = NoticeFor({.started = started, .shuttingDown = down, .refusedBefore = refusedBefore_},
                       result);
    if (started)
      refusedBefore_ = false;
    else if (notice == Notice::StartRefused)
      refusedBefore_ = true;
  }
  // A run the program's own end stops stays on for the next start.
  if (started && !down) saveLast(json{{"On", false}});
  if (notice != Notice::None) notify(TextOf(notice));
}

void UserSettings::notify(const NoticeText& text) {
  if (!loadBool(kShowNotificationsKey, "UserSettings.notify") || !deps_.notify) return;
  deps_.logger.WithField("at", "UserSettings.notify()")
      .WithField("title", text.title)
      .Info("notifying");
  deps_.notify(text.title, text.body);
}

void UserSettings::WatchRemoteConfig() {
  if (!deps_.remoteConfig) return;
  auto remote = deps_.remoteConfig(waits_);
  if (remote && RequiresUpdate(**remote, kUiVersion)) notify(RequiredUpdateText());
}

}  // namespace tavrin::service
