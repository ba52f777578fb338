#include "service/front_service.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "core/on_exit.h"
#include "localstorage/local_storage.h"
#include "log/log.h"
#include "service/errors.h"
#include "telemetry/telemetry.h"

namespace tavrin::service {

namespace {

using json = nlohmann::json;

log::Entry frontLogger(std::string_view op) {
  return log::GetLogger("service", fmt::format("FrontService.{}", op));
}

// Every transaction of the page's calls is a root of its own.
auto openTransaction(std::string_view op, std::string_view name) {
  return telemetry::CreateSentryTransaction(core::Context::Background(), op, name);
}

// A store failure, on the process logger with the transaction's context.
void logStoreError(const core::Context& ctx, const core::Error& err, std::string_view message) {
  log::Entry(log::StandardLogger()).WithContext(ctx).WithError(err).Error(message);
}

}  // namespace

FrontService::FrontService(std::shared_ptr<TavrinService> runner)
    : tvrnService(std::move(runner)) {}

std::shared_ptr<FrontService> NewFrontService(std::shared_ptr<TavrinService> runner) {
  return std::make_shared<FrontService>(std::move(runner));
}

void FrontService::SetApp(std::shared_ptr<AppHandle> handle) {
  app = std::move(handle);
  if (!app) return;
  app->OnShutdown([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->OnShutdown();
  });
}

void FrontService::SetStartCb(std::function<void()> cb) {
  startCb = std::move(cb);
}

void FrontService::SetStopCb(std::function<void()> cb) {
  stopCb = std::move(cb);
}

void FrontService::SetSettings(std::shared_ptr<UserSettings> s) {
  settings = std::move(s);
}

void FrontService::Start(const ServiceStartReq& req) {
  auto [tx, ctx] = openTransaction("start", "front.svc.start");
  // Init-captures: clang before 16 cannot capture a structured binding.
  core::OnExit finish([&tx = tx] { tx->Finish(); });
  const log::Entry logger = frontLogger("Start").WithContext(ctx);
  logger.Debug("Start");
  if (startCb) startCb();
  std::shared_ptr<WatchedRun> watched = settings ? settings->Watch(req, app) : nullptr;
  auto result =
      tvrnService->StartService(ctx, req, watched ? std::shared_ptr<AppHandle>(watched) : app);
  if (watched) watched->Ended(result);
  // A stopped run ends with its cancellation, which is no failure.
  if (!result && !core::Is(result.error(), core::Canceled())) {
    logger.WithError(result.error()).Error("error starting tvrnService");
    // A run that could not begin or ended on its own leaves nothing on: the
    // tray says so, as the page does. A start turned away because a run is
    // under way leaves that run's image.
    if (!core::Is(result.error(), ErrContextAlready()) && stopCb) stopCb();
  }
}

void FrontService::Stop() {
  auto [tx, ctx] = openTransaction("stop", "front.svc.stop");
  core::OnExit finish([&tx = tx] { tx->Finish(); });
  tvrnService->StopService(ctx);
  if (stopCb) stopCb();
}

void FrontService::Quit() {
  // Never finished: the process ends first.
  auto [tx, ctx] = openTransaction("stop", "front.svc.quit");
  if (settings) settings->ShuttingDown();
  tvrnService->StopService(ctx);
  if (stopCb) stopCb();
  log::StandardLogger().Exit(0);
}

void FrontService::StoreString(const std::string& key, const std::string& value) {
  auto [tx, ctx] = openTransaction("start", "front.svc.storestring");
  core::OnExit finish([&tx = tx] { tx->Finish(); });
  if (auto saved = localstorage::SaveData(ctx, key, value); !saved)
    logStoreError(ctx, saved.error(), "error in StoreString");
}

std::string FrontService::LoadString(const std::string& key,
                                     const std::optional<std::string>& def) {
  auto [tx, ctx] = openTransaction("start", "front.svc.loadstring");
  core::OnExit finish([&tx = tx] { tx->Finish(); });
  auto loaded = localstorage::LoadData<std::optional<std::string>>(ctx, key, {def});
  if (loaded.error) {
    logStoreError(ctx, *loaded.error, "error in LoadString");
    return "";
  }
  return loaded.value.value_or("");
}

void FrontService::ClearStorage() {
  auto [tx, ctx] = openTransaction("start", "front.svc.clearstorage");
  core::OnExit finish([&tx = tx] { tx->Finish(); });
  if (auto cleared = localstorage::ClearData(ctx); !cleared)
    logStoreError(ctx, cleared.error(), "error in ClearStorage");
}

const config::RemoteConfigType& FrontService::GetHomePage() {
  return config::RemoteCfg();
}

void FrontService::SetDev(bool on) {
  log::SetDev(on);
}

nlohmann::json FrontService::GetSettings() {
  if (settings) return settings->Get();
  return json{{"ShowNotifications", false},
              {"StartAtSignIn", false},
              {"ProtectOnStart", false},
              {"DebugOutput", log::StandardLogger().GetLevel() >= log::Level::DEBUG_LEVEL}};
}

void FrontService::SetShowNotifications(bool on) {
  if (settings) settings->SetShowNotifications(on);
}

bool FrontService::SetStartAtSignIn(bool on) {
  return settings && settings->SetStartAtSignIn(on);
}

void FrontService::SetProtectOnStart(bool on) {
  if (settings) settings->SetProtectOnStart(on);
}

nlohmann::json FrontService::TakeResume() {
  auto req = settings ? settings->TakeResume() : std::nullopt;
  if (!req) return nullptr;
  return json{{"IpMode", static_cast<std::int64_t>(req->IpMode)},
              {"TavrinMode", static_cast<std::int64_t>(req->TavrinMode)}};
}

void FrontService::OnShutdown() {
  if (settings) settings->ShuttingDown();
  tvrnService->StopService(core::Context::Background());
  frontLogger("OnShutdown").Info("succeed");
  // At the session's end Windows ends the process a few seconds after
  // asking: protection is off already, and telemetry gets what is left.
  const bool sessionEnding = app && app->SessionEnding();
  telemetry::FlushForExit(sessionEnding ? kSessionEndFlushLimit : kShutdownFlushLimit);
}

namespace {

// The i-th argument as text; null reads as the empty text, as the page's
// bridge has always taken it.
core::Result<std::string> textArg(const json& args, std::size_t i) {
  const json& v = args[i];
  if (v.is_null()) return std::string();
  if (!v.is_string()) return core::Fail(fmt::format("argument {}: expected a string", i + 1));
  return v.get<std::string>();
}

core::Result<std::optional<std::string>> optionalTextArg(const json& args, std::size_t i) {
  if (args[i].is_null()) return std::optional<std::string>{};
  auto text = textArg(args, i);
  if (!text) return core::Fail(text.error());
  return std::optional<std::string>{std::move(*text)};
}

core::Result<bool> boolArg(const json& args, std::size_t i) {
  const json& v = args[i];
  if (v.is_null()) return false;
  if (!v.is_boolean()) return core::Fail(fmt::format("argument {}: expected a boolean", i + 1));
  return v.get<bool>();
}

// Checks the argument list's shape before the operation sees it, and logs a
// refusal where the page's developer will look for it.
BoundOperation bind(std::string name, std::size_t arity,
                    std::function<core::Result<json>(const json&)> op) {
  return [name = std::move(name), arity, op = std::move(op)](const json& args) {
    auto refuse = [&](core::Error err) -> core::Result<json> {
      frontLogger(name).WithError(err).Error("refused call");
      return core::Fail(std::move(err));
    };
    if (!args.is_array())
      return refuse(core::NewError(fmt::format("{}: arguments must be a list", name)));
    if (args.size() != arity)
      return refuse(core::NewError(
          fmt::format("{}: received {} arguments, expected {}", name, args.size(), arity)));
    auto result = op(args);
    if (!result) return refuse(core::Wrap(name, result.error()));
    return result;
  };
}

}  // namespace

std::map<std::string, BoundOperation, std::less<>> Bindings(std::shared_ptr<FrontService> front) {
  std::map<std::string, BoundOperation, std::less<>> ops;
  auto add = [&](std::string name, std::size_t arity,
                 std::function<core::Result<json>(const json&)> op) {
    ops.emplace(name, bind(name, arity, std::move(op)));
  };
  add("Start", 1, [front](const json& a) -> core::Result<json> {
    auto req = DecodeServiceStartReq(a[0]);
    if (!req) return core::Fail(core::Wrap("argument 1", req.error()));
    front->Start(*req);
    return json(nullptr);
  });
  add("Stop", 0, [front](const json&) -> core::Result<json> {
    front->Stop();
    return json(nullptr);
  });
  add("StoreString", 2, [front](const json& a) -> core::Result<json> {
    auto key = textArg(a, 0);
    if (!key) return core::Fail(key.error());
    auto value = textArg(a, 1);
    if (!value) return core::Fail(value.error());
    front->StoreString(*key, *value);
    return json(nullptr);
  });
  add("LoadString", 2, [front](const json& a) -> core::Result<json> {
    auto key = textArg(a, 0);
    if (!key) return core::Fail(key.error());
    auto def = optionalTextArg(a, 1);
    if (!def) return core::Fail(def.error());
    return json(front->LoadString(*key, *def));
  });
  add("GetHomePage", 0,
      [front](const json&) -> core::Result<json> { return config::ToJson(front->GetHomePage()); });
  add("SetDev", 1, [front](const json& a) -> core::Result<json> {
    auto on = boolArg(a, 0);
    if (!on) return core::Fail(on.error());
    front->SetDev(*on);
    return json(nullptr);
  });
  add("Quit", 0, [front](const json&) -> core::Result<json> {
    front->Quit();
    return json(nullptr);
  });
  add("ClearStorage", 0, [front](const json&) -> core::Result<json> {
    front->ClearStorage();
    return json(nullptr);
  });
  add("GetSettings", 0,
      [front](const json&) -> core::Result<json> { return front->GetSettings(); });
  add("SetShowNotifications", 1, [front](const json& a) -> core::Result<json> {
    auto on = boolArg(a, 0);
    if (!on) return core::Fail(on.error());
    front->SetShowNotifications(*on);
    return json(nullptr);
  });
  add("SetStartAtSignIn", 1, [front](const json& a) -> core::Result<json> {
    auto on = boolArg(a, 0);
    if (!on) return core::Fail(on.error());
    return json(front->SetStartAtSignIn(*on));
  });
  add("SetProtectOnStart", 1, [front](const json& a) -> core::Result<json> {
    auto on = boolArg(a, 0);
    if (!on) return core::Fail(on.error());
    front->SetProtectOnStart(*on);
    return json(nullptr);
  });
  add("TakeResume", 0, [front](const json&) -> core::Result<json> { return front->TakeResume(); });
  return ops;
}

}  // namespace tavrin::service
