// Telemetry: errors, log records, traced operations and crash reports sent to
// the service's Sentry project.
//
//   telemetry::Telemetry telemetry(logger);        // the program's, its hub empty
//   telemetry::InitSentry(telemetry, dev);         // once, at start-up
//   core::Context ctx = telemetry.Root();          // carries the hub
//   auto [tx, ctx2] = telemetry::CreateSentryTransaction(ctx, "start", "front.svc.start");
//   ...                                            // work under ctx2
//   tx->SetStatus("internal_error");               // if it went wrong
//   // finished, with its status, when the last holder of tx lets it go
//
// With an empty DSN everything here is a cheap no-op.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "log/logger.h"
#include "telemetry/client.h"

namespace tavrin::telemetry {

// A client plus a scope. The process has one; transactions work on clones.
class Hub {
 public:
  explicit Hub(std::shared_ptr<Client> client = nullptr, Scope scope = {});

  std::shared_ptr<Client> GetClient() const;
  void BindClient(std::shared_ptr<Client> client);
  // A new hub over the same client with a copy of this scope.
  std::shared_ptr<Hub> Clone() const;

  void SetTag(const std::string& key, const std::string& value);
  void AddBreadcrumb(Breadcrumb crumb);
  Scope GetScope() const;

  // Sends with this hub's scope; returns the event id, empty without a client.
  std::string CaptureEvent(const Event& event);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Client> client_;
  Scope scope_;
};

// The hub the context carries, or nullptr.
std::shared_ptr<Hub> GetHubFromContext(const core::Context& ctx);
core::Context SetHubOnContext(const core::Context& ctx, std::shared_ptr<Hub> hub);

// A traced operation. Finish() sends it when it was sampled; later calls do
// nothing. One that was never finished finishes itself, with the status it
// has, when it is destroyed: every way out of its scope ends it.
class Transaction {
 public:
  Transaction(std::shared_ptr<Hub> hub, std::string op, std::string name, bool sampled);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void SetStatus(std::string status);
  void Finish();

  bool Sampled() const { return sampled_; }
  const std::string& TraceId() const { return traceId_; }
  const std::string& SpanId() const { return spanId_; }
  const std::string& Name() const { return name_; }
  const std::string& Op() const { return op_; }

 private:
  std::shared_ptr<Hub> hub_;
  std::string op_, name_, traceId_, spanId_;
  bool sampled_;
  Clock::time_point start_;
  std::mutex mu_;
  std::string status_ = "ok";
  bool finished_ = false;
};

// Starts a root transaction on a clone of the hub ctx carries (the program's,
// from Telemetry::Root; none sends nothing), carried by a new context below
// ctx (cancellation and deadlines pass through). The context does not carry
// the transaction: what a callee opens with it is a root transaction of its
// own.
std::pair<std::shared_ptr<Transaction>, core::Context> CreateSentryTransaction(
    const core::Context& ctx, std::string_view op, std::string_view name);

// What InitSentry() does, for a given DSN and clock of samples (tests).
struct InitOptions {
  std::string dsn;
  std::function<double()> sampler;
  bool devMode = false;
};

// The program's telemetry: the hub its transactions clone and its crash
// reports go through, the log hooks on its logger and the logger's exit
// action. The application object owns it, after the logger.
class Telemetry {
 public:
  // A hub without a client: nothing is sent until Init.
  explicit Telemetry(log::Logger& logger);
  // The hooks leave the logger and the client its hub: the client ends, with
  // its sending task, once nothing else holds it.
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Sets up the client from options.dsn, the scope's tags (the dev-mode tag
  // from options.devMode), the two log hooks and the logger's exit action.
  // Logs "failed to initialize sentry" and goes on without telemetry when
  // the DSN does not parse.
  void Init(const InitOptions& options);

  const std::shared_ptr<Hub>& GetHub() const { return hub_; }
  // A context below parent carrying the hub: what the program's operations
  // start from.
  core::Context Root(const core::Context& parent = core::Context::Background()) const;

  // Waits up to timeout for everything queued to be delivered; true when done.
  bool Flush(std::chrono::nanoseconds timeout) const;
  // Flush for a program on its way out. Every such flush shares one budget:
  // the first sets its end at `limit` from now and later ones wait only for
  // what is left of it, so a dead or black-holed server delays the exit by
  // one limit, not by the sum of every step's.
  bool FlushForExit(std::chrono::nanoseconds limit) const;

 private:
  struct ExitBudget;

  log::Logger& logger_;
  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  std::shared_ptr<ExitBudget> budget_;
  std::vector<std::shared_ptr<log::Hook>> hooks_;
};

// Init with the build's DSN.
void InitSentry(Telemetry& telemetry, bool devMode);

// A caught crash: a text becomes the message, an error the exception.
using CrashValue = std::variant<std::string, core::Error>;
// Sends one "fatal" event through the hub the context carries; without one,
// nothing.
void ReportCrash(const core::Context& ctx, const CrashValue& value);

// The exception list for an error chain: the innermost cause first.
std::vector<ExceptionValue> ExceptionsOf(const core::Error& err);

// Hooks for the process logger. Each sends through a hub of its own over
// `client`, with an empty scope: no tags and no transaction.
std::shared_ptr<log::Hook> NewEventHook(std::shared_ptr<Client> client);
std::shared_ptr<log::Hook> NewLogHook(std::shared_ptr<Client> client);

// "linux-amd64", "windows-amd64": the build's system and architecture in the
// naming the service's dashboards use.
std::string BuildGoos();
std::string BuildGoarch();

}  // namespace tavrin::telemetry
