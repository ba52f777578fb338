// The process logger's two ways into telemetry: error-level entries become
// events, info and warning entries become log records.
#include "telemetry/telemetry.h"

namespace tavrin::telemetry {

namespace {

using json = nlohmann::json;
using log::Level;

json plainValue(const log::FieldValue& v) {
  struct {
    json operator()(const std::string& s) const { return s; }
    json operator()(std::int64_t i) const { return i; }
    json operator()(std::uint64_t u) const { return u; }
    json operator()(double d) const { return d; }
    json operator()(bool b) const { return b; }
    json operator()(const core::Error& e) const { return e.Message(); }
  } visitor;
  return std::visit(visitor, v.Raw());
}

json typedValue(const log::FieldValue& v) {
  struct {
    json operator()(const std::string& s) const { return {{"value", s}, {"type", "string"}}; }
    json operator()(std::int64_t i) const { return {{"value", i}, {"type", "integer"}}; }
    // Beyond int64 the server would misread it; text keeps the value exact.
    json operator()(std::uint64_t u) const {
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
        return {{"value", static_cast<std::int64_t>(u)}, {"type", "integer"}};
      }
      return {{"value", std::to_string(u)}, {"type", "string"}};
    }
    json operator()(double d) const { return {{"value", d}, {"type", "double"}}; }
    json operator()(bool b) const { return {{"value", b}, {"type", "boolean"}}; }
    json operator()(const core::Error& e) const {
      return {{"value", e.Message()}, {"type", "string"}};
    }
  } visitor;
  return std::visit(visitor, v.Raw());
}

class EventHook final : public log::Hook {
 public:
  explicit EventHook(std::shared_ptr<Client> client) : hub_(std::make_shared<Hub>(client)) {}

  bool Wants(Level level) const override {
    return level == Level::ERROR_LEVEL || level == Level::FATAL_LEVEL ||
           level == Level::PANIC_LEVEL;
  }

  core::Result<void> Fire(const log::Record& r) override {
    Event event;
    event.level = r.level == Level::ERROR_LEVEL ? "error" : "fatal";
    event.message = std::string(r.message);
    for (const auto& [key, value] : r.fields) {
      const auto* err = std::get_if<core::Error>(&value.Raw());
      if (key == "error" && err != nullptr) {
        event.exceptions = ExceptionsOf(*err);
      } else {
        event.extra[key] = plainValue(value);
      }
    }
    hub_->CaptureEvent(event);
    return {};
  }

 private:
  std::shared_ptr<Hub> hub_;
};

class LogHook final : public log::Hook {
 public:
  explicit LogHook(std::shared_ptr<Client> client)
      : client_(std::move(client)), traceId_(NewId32()) {}

  bool Wants(Level level) const override {
    return level == Level::INFO_LEVEL || level == Level::WARNING_LEVEL;
  }

  core::Result<void> Fire(const log::Record& r) override {
    LogRecord record;
    record.time = r.time;
    record.level = r.level == Level::WARNING_LEVEL ? "warn" : "info";
    record.body = std::string(r.message);
    record.traceId = traceId_;
    for (const auto& [key, value] : r.fields) record.attributes[key] = typedValue(value);
    client_->CaptureLog(record);
    return {};
  }

 private:
  std::shared_ptr<Client> client_;
  // One trace for the hook's whole life, as a scope of its own would have.
  std::string traceId_;
};

}  // namespace

std::shared_ptr<log::Hook> NewEventHook(std::shared_ptr<Client> client) {
  return std::make_shared<EventHook>(std::move(client));
}

std::shared_ptr<log::Hook> NewLogHook(std::shared_ptr<Client> client) {
  return std::make_shared<LogHook>(std::move(client));
}

}  // namespace tavrin::telemetry
