/*
 * Carries out the page's calls on the runner, the store, the settings and the logs, and offers
 * them as a table of JSON operations. A call passes through guarded, which checks the argument
 * list, and then invoke, which decodes the arguments through Wire, runs the member and encodes its
 * answer. Compile-time checks hold the table to the declared page API. The app, callbacks, logs
 * and settings are optional and set without a lock, so they belong in place before calls arrive.
 * Shutdown cancels pending waits, stops the run and flushes telemetry last.
 */
#include "service/front_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "localstorage/local_storage.h"
#include "log/log.h"
#include "service/errors.h"
#include "service/page_api.h"
#include "telemetry/telemetry.h"

namespace tavrin::service {

namespace {

using json = nlohmann::json;

log::Entry frontLogger(log::Logger& logger, std::string_view op) {
  return log::GetLogger(logger, "service", fmt::format("FrontService.{}", op));
}

// Every transaction of the page's calls is a root of its own, on the
// telemetry's hub that root carries.
auto openTransaction(const core::Context& root, std::string_view op, std::string_view name) {
  return telemetry::CreateSentryTransaction(root, op, name);
}

// A store failure, on the logger itself with the transaction's context.
void logStoreError(log::Logger& logger, const core::Context& ctx, const core::Error& err,
                   std::string_view message) {
  log::Entry(logger).WithContext(ctx).WithError(err).Error(message);
}

}  // namespace

FrontService::FrontService(std::shared_ptr<TavrinService> runner, RemoteConfigSource remote,
                           localstorage::Store& store, const telemetry::Telemetry& telemetry,
                           log::Logger& logger)
    : tvrnService(std::move(runner)),
      remoteCfg(std::move(remote)),
      store_(store),
      telemetry_(telemetry),
      logger_(logger),
      root_(telemetry.Root()) {
  // A cancellable child of root_: endWaits_ releases the calls waiting on it and leaves root_,
  // from which the transactions are opened, uncancelled.
  std::tie(waits_, endWaits_) = core::WithCancel(root_);
}

std::shared_ptr<FrontService> NewFrontService(std::shared_ptr<TavrinService> runner,
                                              RemoteConfigSource remote, localstorage::Store& store,
                                              const telemetry::Telemetry& telemetry,
                                              log::Logger& logger) {
  // The shared owner is what makes weak_from_this in SetApp work; without one the lock there would
  // fail and the shutdown task would do nothing.
  return std::make_shared<FrontService>(std::move(runner), std::move(remote), store, telemetry,
                                        logger);
}

void FrontService::SetApp(std::shared_ptr<AppHandle> handle) {
  app = std::move(handle);
  if (!app) return;
  // A strong pointer in the task would close a cycle, since this service holds app and app holds
  // the task. When the service is gone by shutdown, the task does nothing.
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

void FrontService::SetLogs(std::shared_ptr<logpage::LogsPage> page) {
  logs = std::move(page);
}

void FrontService::SetSettings(std::shared_ptr<UserSettings> s) {
  settings = std::move(s);
}

void FrontService::Start(const ServiceStartReq& req) {
  // tx is kept for its lifetime: the transaction finishes when it leaves scope, so this one spans
  // the whole call, the run included.
  auto [tx, ctx] = openTransaction(root_, "start", "front.svc.start");
  const log::Entry logger = frontLogger(logger_, "Start").WithContext(ctx);
  logger.Debug("Start");
  if (startCb) startCb();
  std::shared_ptr<WatchedRun> watched = settings ? settings->Watch(req, app) : nullptr;
  // With a watcher, the runner gets it in place of the application's handle, and it hears the
  // result before anything is logged. Without settings, or when Watch gives null, the runner gets
  // app itself. The result tells of a run's end as well as of a start that failed.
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
  auto [tx, ctx] = openTransaction(root_, "stop", "front.svc.stop");
  tvrnService->StopService(ctx);
  // Start leaves this callback out for a run that ends in cancellation, so the stop makes the call
  // itself, after the runner has been told to stop.
  if (stopCb) stopCb();
}

void FrontService::Quit() {
  {
    auto [tx, ctx] = openTransaction(root_, "stop", "front.svc.quit");
    // The settings hear of the shutdown before the stop, so a run ended by it reaches its
    // watcher's Ended with them already told. The application's shutdown then calls OnShutdown,
    // which makes both calls again, so both must bear repeating.
    if (settings) settings->ShuttingDown();
    tvrnService->StopService(ctx);
    if (stopCb) stopCb();
  }
  // The transaction is finished and queued: the flush on the way out sends it.
  if (app) app->Quit();
}

void FrontService::StoreString(const std::string& key, const std::string& value) {
  auto [tx, ctx] = openTransaction(root_, "start", "front.svc.storestring");
  // A failed save goes to the log alone: the member returns nothing, so the page receives null
  // either way.
  if (auto saved = store_.SaveData(ctx, key, value); !saved)
    logStoreError(logger_, ctx, saved.error(), "error in StoreString");
}

std::string FrontService::LoadString(const std::string& key,
                                     const std::optional<std::string>& def) {
  auto [tx, ctx] = openTransaction(root_, "start", "front.svc.loadstring");
  auto loaded = store_.LoadData<std::optional<std::string>>(ctx, key, {def});
  if (loaded.error) {
    logStoreError(logger_, ctx, *loaded.error, "error in LoadString");
    // An error gives the empty text even when def holds a value; def is handed to the store and
    // not used again here.
    return "";
  }
  // A loaded null also becomes the empty text, so the page gets a string whether or not there was
  // a value.
  return loaded.value.value_or("");
}

void FrontService::ClearStorage() {
  auto [tx, ctx] = openTransaction(root_, "start", "front.svc.clearstorage");
  if (auto cleared = store_.ClearData(ctx); !cleared)
    logStoreError(logger_, ctx, cleared.error(), "error in ClearStorage");
}

core::Result<const config::RemoteConfigType*> FrontService::GetHomePage() {
  // Waiting on waits_ rather than root_ lets OnShutdown end the call. A Canceled error from here
  // passes through guarded without being logged as a refusal.
  return remoteCfg(waits_);
}

void FrontService::SetDev(bool on) {
  log::SetDev(logger_, on);
}

logpage::LogsView FrontService::ReadLogs(std::int64_t limit) {
  return logs ? logs->ReadLogs(limit) : logpage::LogsView{};
}

logpage::LogsView FrontService::FollowLogs(const std::string& cursor, std::int64_t limit) {
  return logs ? logs->FollowLogs(cursor, limit) : logpage::LogsView{};
}

void FrontService::ClearLogs() {
  if (logs) logs->ClearLogs();
}

LogsDownload FrontService::DownloadLogs() {
  // An empty Path is how the page learns that there is no copy, both without a logs page and after
  // a failed one; the failure's reason goes to the log.
  if (!logs) return {};
  auto path = logs->DownloadLogs();
  if (!path) {
    frontLogger(logger_, "DownloadLogs").WithError(path.error()).Error("error in DownloadLogs");
    return {};
  }
  return {std::move(*path)};
}

SettingsState FrontService::GetSettings() {
  if (settings) return settings->Get();
  // Without settings only the debug flag is worked out, and the other fields keep their defaults.
  // The comparison also counts levels more verbose than debug.
  return {.DebugOutput = logger_.GetLevel() >= log::Level::DEBUG_LEVEL};
}

void FrontService::SetShowNotifications(bool on) {
  if (settings) settings->SetShowNotifications(on);
}

bool FrontService::SetStartAtSignIn(bool on) {
  // False without settings; otherwise the answer is the one the settings give.
  return settings && settings->SetStartAtSignIn(on);
}

void FrontService::SetProtectOnStart(bool on) {
  if (settings) settings->SetProtectOnStart(on);
}

std::optional<ResumeRequest> FrontService::TakeResume() {
  auto req = settings ? settings->TakeResume() : std::nullopt;
  if (!req) return std::nullopt;
  // Only the two modes are passed on to the page, whatever else the settings' request holds.
  return ResumeRequest{.IpMode = req->IpMode, .TavrinMode = req->TavrinMode};
}

void FrontService::OnShutdown() {
  // Comes first so that calls waiting for the remote configuration can return while the rest of
  // the shutdown goes on.
  endWaits_();
  if (settings) settings->ShuttingDown();
  // A background context has no cancellation of its own that could cut the stop short. The stop
  // comes before the flush because the flush may use up the time that is left.
  tvrnService->StopService(core::Context::Background());
  frontLogger(logger_, "OnShutdown").Info("succeed");
  // At the session's end Windows ends the process a few seconds after
  // asking: protection is off already, and telemetry gets what is left.
  const bool sessionEnding = app && app->SessionEnding();
  telemetry_.FlushForExit(sessionEnding ? kSessionEndFlushLimit : kShutdownFlushLimit);
}

namespace {

// How each C++ type crosses the bridge, and which of the page API's types it
// is; a type without an entry here cannot be served to the page.
template <class T>
struct Wire;

// Null reads as the empty text, as the page's bridge has always taken it.
template <>
struct Wire<std::string> {
  static constexpr page_api::Type type = page_api::Type::String;
  // The index counts from 0 and the message from 1, so a bad args[0] is reported as "argument 1".
  static core::Result<std::string> Decode(const json& args, std::size_t i) {
    const json& v = args[i];
    if (v.is_null()) return std::string();
    if (!v.is_string()) return core::Fail(fmt::format("argument {}: expected a string", i + 1));
    return v.get<std::string>();
  }
  static json Encode(const std::string& text) { return json(text); }
};

// A whole number; the operation brings it into its own range, so one too
// large for 64 bits reads as the largest.
template <>
struct Wire<std::int64_t> {
  // There is no Encode here because integers come in as arguments only; a member returning one
  // would not compile until it is added.
  static constexpr page_api::Type type = page_api::Type::Integer;
  static core::Result<std::int64_t> Decode(const json& args, std::size_t i) {
    const json& v = args[i];
    // The test is on how the number is stored, so 5 passes while 5.0, parsed as a floating-point
    // value, is refused.
    if (!v.is_number_integer())
      return core::Fail(fmt::format("argument {}: expected a whole number", i + 1));
    // Checked before the signed read, which would wrap: 9223372036854775808 would become the
    // lowest negative value, and ReadLogs would clamp that to 1 record. Read as the largest value
    // instead, it is clamped to 100000.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return INT64_MAX;
    return v.get<std::int64_t>();
  }
};

template <>
struct Wire<std::optional<std::string>> {
  static constexpr page_api::Type type = page_api::Type::StringOrNull;
  static core::Result<std::optional<std::string>> Decode(const json& args, std::size_t i) {
    // Null is caught before the string decoder sees it, since that would turn it into the empty
    // text and lose the difference between no default and an empty one.
    if (args[i].is_null()) return std::optional<std::string>{};
    auto text = Wire<std::string>::Decode(args, i);
    if (!text) return core::Fail(text.error());
    return std::optional<std::string>{std::move(*text)};
  }
};

template <>
struct Wire<bool> {
  static constexpr page_api::Type type = page_api::Type::Boolean;
  static core::Result<bool> Decode(const json& args, std::size_t i) {
    const json& v = args[i];
    // Null reads as false, much as a null string reads as the empty text; numbers and strings are
    // refused.
    if (v.is_null()) return false;
    if (!v.is_boolean()) return core::Fail(fmt::format("argument {}: expected a boolean", i + 1));
    return v.get<bool>();
  }
  static json Encode(bool on) { return json(on); }
};

template <>
struct Wire<ServiceStartReq> {
  static constexpr page_api::Type type = page_api::Type::ServiceStartReq;
  static core::Result<ServiceStartReq> Decode(const json& args, std::size_t i) {
    auto req = DecodeServiceStartReq(args[i]);
    // Adds which argument was wrong; guarded then adds the operation's name around it.
    if (!req) return core::Fail(core::Wrap(fmt::format("argument {}", i + 1), req.error()));
    return req;
  }
};

// The record the remote configuration keeps, handed out by pointer.
template <>
struct Wire<const config::RemoteConfigType*> {
  static constexpr page_api::Type type = page_api::Type::RemoteConfigType;
  // The record must not be null: a failed GetHomePage leaves invoke with its error before reaching
  // this dereference.
  static json Encode(const config::RemoteConfigType* record) { return config::ToJson(*record); }
};

template <>
struct Wire<logpage::LogsView> {
  static constexpr page_api::Type type = page_api::Type::LogsView;
  static json Encode(const logpage::LogsView& view) {
    // These keys are the names the page reads. The compile-time check compares the type tag, not
    // the keys, so a key changed here has to be changed on the page as well.
    return json{{"Lines", view.lines}, {"Cursor", view.cursor}, {"Reset", view.reset}};
  }
};

template <>
struct Wire<LogsDownload> {
  static constexpr page_api::Type type = page_api::Type::LogsDownload;
  static json Encode(const LogsDownload& copy) { return json{{"Path", copy.Path}}; }
};

template <>
struct Wire<SettingsState> {
  static constexpr page_api::Type type = page_api::Type::SettingsState;
  static json Encode(const SettingsState& state) {
    return json{{"ShowNotifications", state.ShowNotifications},
                {"StartAtSignIn", state.StartAtSignIn},
                {"ProtectOnStart", state.ProtectOnStart},
                {"DebugOutput", state.DebugOutput}};
  }
};

template <>
struct Wire<std::optional<ResumeRequest>> {
  static constexpr page_api::Type type = page_api::Type::ResumeRequestOrNull;
  static json Encode(const std::optional<ResumeRequest>& req) {
    // No request becomes JSON null, the other half of ResumeRequestOrNull. The modes of a present
    // one cross as their numeric values.
    if (!req) return nullptr;
    return json{{"IpMode", static_cast<std::int64_t>(req->IpMode)},
                {"TavrinMode", static_cast<std::int64_t>(req->TavrinMode)}};
  }
};

template <>
struct Wire<void> {
  static constexpr page_api::Type type = page_api::Type::Void;
};

// Drops reference and const from a parameter, so const std::string& finds Wire<std::string> and
// invoke can store the argument as a value of its own.
template <class T>
using Plain = std::remove_cvref_t<T>;

// A member may answer with a result that can fail: the page's type is its value's.
template <class T>
struct Outcome {
  using Value = T;
  static constexpr bool canFail = false;
};
template <class T>
struct Outcome<core::Result<T>> {
  using Value = T;
  static constexpr bool canFail = true;
};
// For example, core::Result<const config::RemoteConfigType*> gives const
// config::RemoteConfigType*, with the pointee's const kept, while LogsView and void stay as they
// are.
template <class R>
using ValueOf = Plain<typename Outcome<Plain<R>>::Value>;

// Whether a member's parameters and result are what the page API declares.
template <class R, class... A>
consteval bool fits(const page_api::Operation& op, R (FrontService::*)(A...)) {
  // Holds one tag per parameter, in order: for LoadString, String and then StringOrNull. The
  // signature above matches non-const members, so a const one cannot be served as it stands.
  const std::array<page_api::Type, sizeof...(A)> params{Wire<Plain<A>>::type...};
  // The sizes are compared before the loop, which indexes op.args by the length of params.
  if (op.result != Wire<ValueOf<R>>::type || op.args.size() != params.size()) return false;
  for (std::size_t i = 0; i < params.size(); ++i)
    if (op.args[i] != params[i]) return false;
  return true;
}

template <class T>
bool decodeInto(const json& args, std::size_t i, T& into, std::optional<core::Error>& failed) {
  auto value = Wire<T>::Decode(args, i);
  if (!value) {
    // A false return with the error kept here is what stops the decoding in invoke; the target
    // keeps its default value.
    failed = value.error();
    return false;
  }
  into = std::move(*value);
  return true;
}

// Decodes the arguments in order, the first that does not fit refusing the
// call, then runs the member and encodes its result (null for none).
template <class R, class... A, std::size_t... I>
core::Result<json> invoke(FrontService& front, R (FrontService::*member)(A...), const json& args,
                          std::index_sequence<I...>) {
  // The decoded values live here until the member returns, which lets members take them by const
  // reference. They are default-constructed first, so an argument type needs a default
  // constructor.
  std::tuple<Plain<A>...> values;
  std::optional<core::Error> failed;
  // The fold runs left to right and stops at the first false: for StoreString, [5, 7] is refused
  // for argument 1 and the 7 is not looked at. With no parameters the fold is true and the member
  // runs at once.
  if (!(decodeInto(args, I, std::get<I>(values), failed) && ...)) return core::Fail(*failed);
  // Wire<void> has no Encode, so void members are split off at compile time and the encoding
  // branches are not instantiated for them.
  if constexpr (std::is_void_v<R>) {
    (front.*member)(std::get<I>(values)...);
    return json(nullptr);
  } else if constexpr (Outcome<Plain<R>>::canFail) {
    auto result = (front.*member)(std::get<I>(values)...);
    if (!result) return core::Fail(result.error());
    return Wire<ValueOf<R>>::Encode(*result);
  } else {
    return Wire<Plain<R>>::Encode((front.*member)(std::get<I>(values)...));
  }
}

// Checks the argument list's shape before the operation sees it, and logs a
// refusal where the page's developer will look for it.
BoundOperation guarded(log::Logger& logger, std::string name, std::size_t arity,
                       std::function<core::Result<json>(const json&)> op) {
  // The logger is held by reference and must outlive the returned operation, while the name and op
  // are owned by it.
  return [&logger, name = std::move(name), arity, op = std::move(op)](const json& args) {
    auto refuse = [&](core::Error err) -> core::Result<json> {
      frontLogger(logger, name).WithError(err).Error("refused call");
      return core::Fail(std::move(err));
    };
    if (!args.is_array())
      return refuse(core::NewError(fmt::format("{}: arguments must be a list", name)));
    // The count must match before op runs, because the decoders read args[i] unchecked and
    // indexing a const json array past its end is undefined. A null counts as an argument, so
    // LoadString needs two entries even without a default.
    if (args.size() != arity)
      return refuse(core::NewError(
          fmt::format("{}: received {} arguments, expected {}", name, args.size(), arity)));
    auto result = op(args);
    // The application is shutting down: the page goes with it.
    if (!result && core::Is(result.error(), core::Canceled())) return result;
    if (!result) return refuse(core::Wrap(name, result.error()));
    return result;
  };
}

// One declared operation served by a member of the front service.
template <const page_api::Operation& Op, auto Member>
struct Serve {
  static_assert(fits(Op, Member),
                "a front service member's parameters or result differ from the page's API "
                "(frontend/src/bridge/api.json)");
  static constexpr std::string_view name = Op.name;

  static BoundOperation Bind(std::shared_ptr<FrontService> front) {
    // Taken before front is moved into the capture below, after which this pointer would be empty.
    // The capture then keeps the service alive for as long as the operation exists.
    log::Logger& logger = front->Logger();
    return guarded(
        logger, std::string(Op.name), Op.args.size(), [front = std::move(front)](const json& args) {
          return invoke(*front, Member, args, std::make_index_sequence<Op.args.size()>());
        });
  }
};

// Whether the table serves every declared operation once and nothing else.
template <class... S>
consteval bool servesTheDeclaration() {
  const std::array<std::string_view, sizeof...(S)> served{S::name...};
  if (served.size() != page_api::kOperations.size()) return false;
  // With equal sizes, one match for each declared name leaves no room for an extra: were a name
  // served twice, another would have no match and the check would fail.
  for (const page_api::Operation& op : page_api::kOperations)
    if (std::count(served.begin(), served.end(), op.name) != 1) return false;
  return true;
}

template <class... S>
std::map<std::string, BoundOperation, std::less<>> table(
    const std::shared_ptr<FrontService>& front) {
  static_assert(servesTheDeclaration<S...>(),
                "the front service's table and the page's API (frontend/src/bridge/api.json) "
                "name different operations");
  // std::less<> lets a caller look an operation up by string_view without building a string. The
  // assertion above has ruled out repeated names, which emplace would otherwise drop silently.
  std::map<std::string, BoundOperation, std::less<>> ops;
  (ops.emplace(std::string(S::name), S::Bind(front)), ...);
  return ops;
}

}  // namespace

// Pairs each declared operation with its member. A new one needs its declaration in the page API,
// a Wire entry for any new type, and a line here; the build stops when one of them is missing or
// does not agree. The operations share ownership of front, so the service lives at least as long
// as the table.
std::map<std::string, BoundOperation, std::less<>> Bindings(std::shared_ptr<FrontService> front) {
  namespace api = page_api;
  return table<Serve<api::kStart, &FrontService::Start>, Serve<api::kStop, &FrontService::Stop>,
               Serve<api::kStoreString, &FrontService::StoreString>,
               Serve<api::kLoadString, &FrontService::LoadString>,
               Serve<api::kGetHomePage, &FrontService::GetHomePage>,
               Serve<api::kSetDev, &FrontService::SetDev>, Serve<api::kQuit, &FrontService::Quit>,
               Serve<api::kClearStorage, &FrontService::ClearStorage>,
               Serve<api::kReadLogs, &FrontService::ReadLogs>,
               Serve<api::kFollowLogs, &FrontService::FollowLogs>,
               Serve<api::kClearLogs, &FrontService::ClearLogs>,
               Serve<api::kDownloadLogs, &FrontService::DownloadLogs>,
               Serve<api::kGetSettings, &FrontService::GetSettings>,
               Serve<api::kSetShowNotifications, &FrontService::SetShowNotifications>,
               Serve<api::kSetStartAtSignIn, &FrontService::SetStartAtSignIn>,
               Serve<api::kSetProtectOnStart, &FrontService::SetProtectOnStart>,
               Serve<api::kTakeResume, &FrontService::TakeResume>>(front);
}

}  // namespace tavrin::service
