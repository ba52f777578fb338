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

std::chrono::nanoseconds exitFlushRemaining(std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  // Leaky: the exit handlers run while statics are being destroyed.
  static auto* mu = new std::mutex;
  static auto* end = new std::optional<Clock::time_point>;
  std::lock_guard lock(*mu);
  const auto now = Clock::now();
  if (!*end) *end = now + limit;
  return std::clamp<std::chrono::nanoseconds>(**end - now, std::chrono::nanoseconds::zero(), limit);
}
}  // namespace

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

std::shared_ptr<Hub> CurrentHub() {
  // Never destroyed: tasks may report while the process ends.
  static auto* hub = new std::shared_ptr<Hub>(std::make_shared<Hub>());
  return *hub;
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
  auto hub = CurrentHub()->Clone();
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

void InitSentry() {
  InitSentryWith({.dsn = config::GetStaticConfig().Sentry.DSN, .sampler = nullptr});
}

void InitSentryWith(const InitOptions& init) {
  std::string host = HostName();
  // No DSN in this build: telemetry is off, quietly.
  if (init.dsn.empty()) return;
  auto dsn = ParseDsn(init.dsn);
  if (!dsn) {
    log::Entry(log::StandardLogger()).WithError(dsn.error()).Error("failed to initialize sentry");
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

  auto hub = CurrentHub();
  hub->BindClient(client);
  hub->SetTag("app.version", config::BuildVersion());
  hub->SetTag("app.commit", config::BuildCommit());
  hub->SetTag("runtime.goos", BuildGoos());
  hub->SetTag("runtime.goarch", BuildGoarch());
  hub->SetTag("app.dev_mode", config::Config().DevMode ? "true" : "false");

  log::Logger& logger = log::StandardLogger();
  logger.AddHook(NewEventHook(client));
  logger.AddHook(NewLogHook(client));
  // Both hooks share the client; each gets its own flush, as each may have
  // queued the last words of a failing process.
  logger.RegisterExitHandler([client] {
    client->Flush(exitFlushRemaining(kExitFlushLimit));
    client->Flush(exitFlushRemaining(kExitFlushLimit));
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
  if (!hub) hub = CurrentHub();
  Event event;
  event.level = "fatal";
  if (const auto* text = std::get_if<std::string>(&value)) {
    event.message = *text;
  } else {
    event.exceptions = ExceptionsOf(std::get<core::Error>(value));
  }
  hub->CaptureEvent(event);
}

bool Flush(std::chrono::nanoseconds timeout) {
  auto client = CurrentHub()->GetClient();
  return client ? client->Flush(timeout) : true;
}

bool FlushForExit(std::chrono::nanoseconds limit) {
  auto client = CurrentHub()->GetClient();
  return client ? client->Flush(exitFlushRemaining(limit)) : true;
}

}  // namespace tavrin::telemetry
