#include "telemetry/client.h"

#include <fmt/format.h>

#include <random>

#include "core/redact.h"

namespace tavrin::telemetry {

namespace {

using json = nlohmann::json;

// Texts may hold broken UTF-8; replacing it beats losing the report.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

double seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string rfc3339Utc(Clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string hexId(std::size_t digits) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  std::lock_guard lock(mu);
  while (out.size() < digits) out += fmt::format("{:016x}", rng());
  out.resize(digits);
  return out;
}

// Envelope framing: the header line, then per item its header line (with the
// payload's length in bytes) and the payload.
struct Item {
  json headers;
  std::string payload;
};

std::string frame(const std::string& header, const std::vector<Item>& items) {
  std::string out = header;
  out.push_back('\n');
  for (const Item& item : items) {
    json headers = item.headers;
    headers["length"] = item.payload.size();
    out += dump(headers);
    out.push_back('\n');
    out += item.payload;
    out.push_back('\n');
  }
  return out;
}

json scrubJson(const json& j) {
  if (j.is_string()) return Scrub(j.get_ref<const std::string&>());
  if (j.is_object()) {
    json out = json::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = scrubJson(it.value());
    return out;
  }
  if (j.is_array()) {
    json out = json::array();
    for (const auto& v : j) out.push_back(scrubJson(v));
    return out;
  }
  return j;
}

}  // namespace

std::string NewId32() {
  return hexId(32);
}
std::string NewId16() {
  return hexId(16);
}

std::string Scrub(std::string_view text) {
  return core::NeedsRedaction(text) ? core::Redact(text) : std::string(text);
}

Client::Client(ClientOptions options, std::shared_ptr<HttpTransport> transport)
    : options_(std::move(options)), transport_(std::move(transport)) {
  if (!options_.sampler) {
    options_.sampler = [] {
      static std::mutex mu;
      static std::mt19937_64 rng{std::random_device{}()};
      std::lock_guard lock(mu);
      return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    };
  }
  if (!transport_) {
    TransportOptions t;
    t.url = options_.dsn.EnvelopeUrl();
    t.authHeader = options_.dsn.AuthHeader(SdkName() + "/" + SdkVersion());
    t.userAgent = SdkName() + "/" + SdkVersion();
    t.caBundle = options_.caBundle;
    transport_ = std::make_shared<HttpTransport>(std::move(t));
  }
}

std::string Client::SdkName() {
  return "tavrin.desktop";
}

std::string Client::SdkVersion() {
#ifdef TAVRIN_SDK_VERSION
  return TAVRIN_SDK_VERSION;
#else
  return "0.0.5";
#endif
}

json Client::baseEvent(const std::string& eventId, const Scope& scope) const {
  json e = {
      {"event_id", eventId},
      {"timestamp", seconds(Clock::now())},
      {"platform", "native"},
      {"sdk", {{"name", SdkName()}, {"version", SdkVersion()}}},
      {"release", options_.release},
      {"dist", options_.dist},
      {"environment", options_.environment},
  };
  if (!options_.serverName.empty()) e["server_name"] = options_.serverName;
  if (options_.sendDefaultPii) e["user"] = {{"ip_address", "{{auto}}"}};
  if (!scope.tags.empty()) e["tags"] = scope.tags;
  if (!scope.breadcrumbs.empty()) {
    json values = json::array();
    std::size_t first = scope.breadcrumbs.size() > options_.maxBreadcrumbs
                            ? scope.breadcrumbs.size() - options_.maxBreadcrumbs
                            : 0;
    for (std::size_t i = first; i < scope.breadcrumbs.size(); ++i) {
      const Breadcrumb& b = scope.breadcrumbs[i];
      values.push_back({{"timestamp", seconds(b.time)},
                        {"category", b.category},
                        {"message", Scrub(b.message)},
                        {"level", b.level}});
    }
    e["breadcrumbs"] = {{"values", values}};
  }
  return e;
}

std::string Client::envelopeHeader(const std::string& eventId, const json* trace) const {
  json header = {{"event_id", eventId},
                 {"sent_at", rfc3339Utc(Clock::now())},
                 {"sdk", {{"name", SdkName()}, {"version", SdkVersion()}}}};
  if (trace) header["trace"] = *trace;
  return dump(header);
}

std::string Client::CaptureEvent(const Event& event, const Scope& scope) {
  std::string id = NewId32();
  json e = baseEvent(id, scope);
  e["level"] = event.level;
  if (!event.message.empty()) e["message"] = {{"formatted", Scrub(event.message)}};
  if (!event.exceptions.empty()) {
    json values = json::array();
    for (const auto& ex : event.exceptions) {
      values.push_back({{"type", ex.type}, {"value", Scrub(ex.value)}});
    }
    e["exception"] = {{"values", values}};
  }
  if (!event.extra.empty()) e["extra"] = scrubJson(event.extra);
  transport_->Send({"error", frame(envelopeHeader(id, nullptr), {{{{"type", "event"}}, dump(e)}})});
  return id;
}

void Client::CaptureLog(const LogRecord& record) {
  if (!options_.enableLogs) return;
  json attributes = scrubJson(record.attributes);
  auto text = [](const std::string& v) { return json{{"value", v}, {"type", "string"}}; };
  attributes["sentry.release"] = text(options_.release);
  attributes["sentry.environment"] = text(options_.environment);
  attributes["sentry.sdk.name"] = text(SdkName());
  attributes["sentry.sdk.version"] = text(SdkVersion());
  if (!options_.serverName.empty()) attributes["server.address"] = text(options_.serverName);
  json log = {{"timestamp", seconds(record.time)},
              {"trace_id", record.traceId.empty() ? NewId32() : record.traceId},
              {"level", record.level},
              {"body", Scrub(record.body)},
              {"attributes", attributes}};
  json payload = {{"items", json::array({log})}};
  Item item{{{"type", "log"},
             {"item_count", 1},
             {"content_type", "application/vnd.sentry.items.log+json"}},
            dump(payload)};
  json header = {{"sent_at", rfc3339Utc(Clock::now())},
                 {"sdk", {{"name", SdkName()}, {"version", SdkVersion()}}}};
  transport_->Send({"log_item", frame(dump(header), {item})});
}

bool Client::SampleTransaction() {
  return options_.tracesSampleRate > 0 && options_.sampler() < options_.tracesSampleRate;
}

void Client::SendTransaction(const FinishedTransaction& tx, const Scope& scope) {
  std::string id = NewId32();
  json e = baseEvent(id, scope);
  e["type"] = "transaction";
  e["transaction"] = tx.name;
  e["transaction_info"] = {{"source", "custom"}};
  e["start_timestamp"] = seconds(tx.start);
  e["timestamp"] = seconds(tx.end);
  e["contexts"] = {
      {"trace",
       {{"trace_id", tx.traceId}, {"span_id", tx.spanId}, {"op", tx.op}, {"status", tx.status}}}};
  e["spans"] = json::array();
  json trace = {{"trace_id", tx.traceId},
                {"public_key", options_.dsn.publicKey},
                {"sample_rate", fmt::format("{}", options_.tracesSampleRate)},
                {"sampled", "true"},
                {"release", options_.release},
                {"environment", options_.environment},
                {"transaction", tx.name}};
  transport_->Send(
      {"transaction", frame(envelopeHeader(id, &trace), {{{{"type", "transaction"}}, dump(e)}})});
}

bool Client::Flush(std::chrono::nanoseconds timeout) {
  return transport_->Flush(timeout);
}

}  // namespace tavrin::telemetry
