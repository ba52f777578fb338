#include "telemetry/telemetry.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "config/config.h"
#include "log/log.h"
#include "telemetry/host_name.h"

namespace tavrin::telemetry {

using namespace std::chrono_literals;

namespace {

const core::ContextKey<Hub> kHubKey{"sentry hub"};

constexpr auto kExitFlushLimit = 5s;

}  // namespace

// The one budget of the flushes on the way out; shared with the logger's
// exit action, which may outlive the Telemetry.
struct Telemetry::ExitBudget {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> end;

  std::chrono::nanoseconds Remaining(std::chrono::nanoseconds limit) {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    if (!end) end = now + limit;
    return std::clamp<std::chrono::nanoseconds>(*end - now, std::chrono::nanoseconds::zero(),
                                                limit);
  }
};

Hub::Hub(std::shared_ptr<Client> client, Scope scope)
    : client_(std::move(client)), scope_(std::move(scope)) {}

std::shared_ptr<Client> Hub::GetClient() const {
  std::lock_guard lock(mu_);
  return client_;
}

void Hub::BindClient(std::shared_ptr<Client> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

std::shared_ptr<Hub> Hub::Clone() const {
  std::lock_guard lock(mu_);
  return std::make_shared<Hub>(client_, scope_);
}

void Hub::SetTag(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  scope_.tags[key] = value;
}

void Hub::AddBreadcrumb(Breadcrumb crumb) {
  std::lock_guard lock(mu_);
  scope_.breadcrumbs.push_back(std::move(crumb));
  std::size_t keep = client_ ? client_->Options().maxBreadcrumbs : 10;
  if (scope_.breadcrumbs.size() > keep) {
    scope_.breadcrumbs.erase(scope_.breadcrumbs.begin(),
                             scope_.breadcrumbs.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

Scope Hub::GetScope() const {
  std::lock_guard lock(mu_);
  return scope_;
}

std::string Hub::CaptureEvent(const Event& event) {
  std::shared_ptr<Client> client;
  Scope scope;
  {
    std::lock_guard lock(mu_);
    client = client_;
    scope = scope_;
  }
  return client ? client->CaptureEvent(event, scope) : std::string();
}

std::shared_ptr<Hub> GetHubFromContext(const core::Context& ctx) {
  return ctx.Value(kHubKey);
}

core::Context SetHubOnContext(const core::Context& ctx, std::shared_ptr<Hub> hub) {
  return core::WithValue(ctx, kHubKey, std::move(hub));
}

Transaction::Transaction(std::shared_ptr<Hub> hub, std::string op, std::string name, bool sampled)
    : hub_(std::move(hub)),
      op_(std::move(op)),
      name_(std::move(name)),
      traceId_(NewId32()),
      spanId_(NewId16()),
      sampled_(sampled),
      start_(Clock::now()) {}

Transaction::~Transaction() {
  // A destructor must not throw; a transaction that cannot be queued is lost,
  // as one the transport fails to deliver would be.
  try {
    Finish();
  } catch (...) {
  }
}

void Transaction::SetStatus(std::string status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void Transaction::Finish() {
  std::string status;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    status = status_;
  }
  if (!sampled_) return;
  auto client = hub_->GetClient();
  if (!client) return;
  client->SendTransaction({name_, op_, traceId_, spanId_, status, start_, Clock::now()},
                          hub_->GetScope());
}

std::pair<std::shared_ptr<Transaction>, core::Context> CreateSentryTransaction(
    const core::Context& ctx, std::string_view op, std::string_view name) {
  auto carried = GetHubFromContext(ctx);
  auto hub = carried ? carried->Clone() : std::make_shared<Hub>();
  auto client = hub->GetClient();
  bool sampled = client && client->SampleTransaction();
  auto tx = std::make_shared<Transaction>(hub, std::string(op), std::string(name), sampled);
  return {tx, SetHubOnContext(ctx, hub)};
}

std::string BuildGoos() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

std::string BuildGoarch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

Telemetry::Telemetry(log::Logger& logger)
    : logger_(logger), budget_(std::make_shared<ExitBudget>()) {}

Telemetry::~Telemetry() {
  for (auto& hook : hooks_) logger_.RemoveHook(hook);
  hub_->BindClient(nullptr);
}

core::Context Telemetry::Root(const core::Context& parent) const {
  return SetHubOnContext(parent, hub_);
}

void InitSentry(Telemetry& telemetry, bool devMode) {
  telemetry.Init(
      {.dsn = config::GetStaticConfig().Sentry.DSN, .sampler = nullptr, .devMode = devMode});
}

void Telemetry::Init(const InitOptions& init) {
  std::string host = HostName();
  // No DSN in this build: telemetry is off, quietly.
  if (init.dsn.empty()) return;
  auto dsn = ParseDsn(init.dsn);
  if (!dsn) {
    log::Entry(logger_).WithError(dsn.error()).Error("failed to initialize sentry");
    return;
  }
  ClientOptions options;
  options.dsn = *dsn;
  options.release = config::BuildVersion();
  options.dist = BuildGoos() + "-" + BuildGoarch();
  options.environment = "production";
  options.serverName = host;
  options.tracesSampleRate = 0.05;
  options.sendDefaultPii = true;
  options.maxBreadcrumbs = 10;
  options.enableLogs = true;
  options.caBundle = config::BuildCaBundle();
  options.sampler = init.sampler;
  auto client = std::make_shared<Client>(std::move(options));

  auto& hub = hub_;
  hub->BindClient(client);
  hub->SetTag("app.version", config::BuildVersion());
  hub->SetTag("app.commit", config::BuildCommit());
  hub->SetTag("runtime.goos", BuildGoos());
  hub->SetTag("runtime.goarch", BuildGoarch());
  hub->SetTag("app.dev_mode", init.devMode ? "true" : "false");

  hooks_ = {NewEventHook(client), NewLogHook(client)};
  for (auto& hook : hooks_) logger_.AddHook(hook);
  // Both hooks share the client; each gets its own flush, as each may have
  // queued the last words of a failing process. Weakly: the client ends with
  // the Telemetry, not with the logger.
  logger_.RegisterExitHandler([weak = std::weak_ptr<Client>(client), budget = budget_] {
    auto client = weak.lock();
    if (!client) return;
    client->Flush(budget->Remaining(kExitFlushLimit));
    client->Flush(budget->Remaining(kExitFlushLimit));
  });
}

std::vector<ExceptionValue> ExceptionsOf(const core::Error& err) {
  std::vector<ExceptionValue> chain;
  for (const core::Error* e = &err; e != nullptr; e = e->Cause()) {
    chain.push_back({e->Cause() ? "WrappedError" : "Error", e->Message()});
  }
  return {chain.rbegin(), chain.rend()};
}

void ReportCrash(const core::Context& ctx, const CrashValue& value) {
  auto hub = GetHubFromContext(ctx);
  if (!hub) return;
  Event event;
  event.level = "fatal";
  if (const auto* text = std::get_if<std::string>(&value)) {
    event.message = *text;
  } else {
    event.exceptions = ExceptionsOf(std::get<core::Error>(value));
  }
  hub->CaptureEvent(event);
}

bool Telemetry::Flush(std::chrono::nanoseconds timeout) const {
  auto client = hub_->GetClient();
  return client ? client->Flush(timeout) : true;
}

bool Telemetry::FlushForExit(std::chrono::nanoseconds limit) const {
  auto client = hub_->GetClient();
  return client ? client->Flush(budget_->Remaining(limit)) : true;
}

}  // namespace tavrin::telemetry
