// The Sentry client: turns events, log records and finished transactions into
// envelopes and hands them to the transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/dsn.h"
#include "telemetry/transport.h"

namespace tavrin::telemetry {

using Clock = std::chrono::system_clock;

struct ClientOptions {
  Dsn dsn;
  std::string release;      // "v0.0.5"
  std::string dist;         // "linux-amd64", "windows-amd64"
  std::string environment;  // "production"
  std::string serverName;   // the host name; empty when unreadable
  double tracesSampleRate = 0.05;
  bool sendDefaultPii = true;  // lets the server fill in the user's address
  std::size_t maxBreadcrumbs = 10;
  bool enableLogs = true;
  std::string caBundle;
  // Uniform in [0, 1); decides which transactions are sent. Tests inject one.
  std::function<double()> sampler;
};

// One layer of an error, innermost cause first in Event::exceptions.
struct ExceptionValue {
  std::string type;
  std::string value;
};

struct Breadcrumb {
  Clock::time_point time;
  std::string category;
  std::string message;
  std::string level;
};

// What a hub adds to everything it sends.
struct Scope {
  std::map<std::string, std::string> tags;
  std::vector<Breadcrumb> breadcrumbs;
};

struct Event {
  std::string level;  // "error", "fatal", ...
  std::string message;
  std::vector<ExceptionValue> exceptions;
  nlohmann::json extra = nlohmann::json::object();
};

struct LogRecord {
  Clock::time_point time;
  std::string level;  // "trace", "debug", "info", "warn", "error", "fatal"
  std::string body;
  // Name -> {"value": ..., "type": "string" | "boolean" | "integer" | "double"}.
  nlohmann::json attributes = nlohmann::json::object();
  std::string traceId;
};

struct FinishedTransaction {
  std::string name;
  std::string op;
  std::string traceId;
  std::string spanId;
  std::string status;
  Clock::time_point start;
  Clock::time_point end;
};

class Client {
 public:
  // With no transport given, one is made for the DSN.
  explicit Client(ClientOptions options, std::shared_ptr<HttpTransport> transport = nullptr);

  const ClientOptions& Options() const { return options_; }

  // Returns the event id.
  std::string CaptureEvent(const Event& event, const Scope& scope);
  void CaptureLog(const LogRecord& record);
  void SendTransaction(const FinishedTransaction& tx, const Scope& scope);
  // True at the sample rate.
  bool SampleTransaction();

  bool Flush(std::chrono::nanoseconds timeout);
  HttpTransport& Transport() { return *transport_; }

  static std::string SdkName();
  static std::string SdkVersion();

 private:
  nlohmann::json baseEvent(const std::string& eventId, const Scope& scope) const;
  std::string envelopeHeader(const std::string& eventId, const nlohmann::json* trace) const;

  ClientOptions options_;
  std::shared_ptr<HttpTransport> transport_;
};

// 32 lower-case hex digits (an event or trace id) and 16 (a span id).
std::string NewId32();
std::string NewId16();

// Text made safe to leave the process (see core/redact.h).
std::string Scrub(std::string_view text);

}  // namespace tavrin::telemetry
