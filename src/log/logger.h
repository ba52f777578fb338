// A structured logger: numbered levels, fields, hooks, replaceable outputs and
// exit handlers. Each entry is one line of key=value pairs (see format.h).
//
//   log::GetLogger("service", "Start").WithError(err).Error("error starting service");
//   log::GetLogger("config", "InitConfig").Infof("config initialized: {}", core::PlusV(c));
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/gofmt.h"
#include "log/writer.h"

namespace tavrin::log {

// Most severe first; a logger at level L writes entries whose number is at most L.
enum class Level : std::uint32_t {
  PANIC_LEVEL = 0,  // written, then the process ends with code 2
  FATAL_LEVEL = 1,  // written, exit handlers run, the process ends with code 1
  ERROR_LEVEL = 2,
  WARNING_LEVEL = 3,
  INFO_LEVEL = 4,
  DEBUG_LEVEL = 5,
  TRACE_LEVEL = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// A field's value: text, a number, a boolean or an error, printed in its plain
// text form. Durations are kept as their text ("1.5s").
class FieldValue {
 public:
  using Variant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, core::Error>;

  FieldValue(std::string s) : v_(std::move(s)) {}
  FieldValue(std::string_view s) : v_(std::string(s)) {}
  FieldValue(const char* s) : v_(std::string(s)) {}
  FieldValue(bool b) : v_(b) {}
  template <std::signed_integral T>
  FieldValue(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FieldValue(T v) : v_(static_cast<std::uint64_t>(v)) {}
  FieldValue(double d) : v_(d) {}
  FieldValue(core::Error e) : v_(std::move(e)) {}
  template <class Rep, class Period>
  FieldValue(std::chrono::duration<Rep, Period> d)
      : v_(core::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}

  // The plain text form: "true", "42", "0.5", the error's message.
  std::string Text() const;
  const Variant& Raw() const { return v_; }

 private:
  Variant v_;
};

using Field = std::pair<std::string, FieldValue>;
// Keys are unique; order is not significant (lines sort them).
using Fields = std::vector<Field>;

// One entry as hooks and formatters see it.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view message;
  const Fields& fields;
  const core::Context* context;  // the entry's context, or nullptr
};

// Runs for entries at its levels, on the logging thread, before the line is
// written. Must not log through the same logger at the same levels.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Wants(Level level) const = 0;
  virtual core::Result<void> Fire(const Record& record) = 0;
};

class Entry;

class Logger {
 public:
  // Level info, writing to standard error, exiting with std::exit.
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(static_cast<std::uint32_t>(level)); }
  Level GetLevel() const { return static_cast<Level>(level_.load()); }
  // The level chosen at start-up, which the dev-mode switch returns to.
  void SetDefaultLevel(Level level) { default_.store(static_cast<std::uint32_t>(level)); }
  Level DefaultLevel() const { return static_cast<Level>(default_.load()); }
  bool IsLevelEnabled(Level level) const {
    return static_cast<std::uint32_t>(level) <= level_.load(std::memory_order_relaxed);
  }

  // Every entry goes to these outputs in order; a failed write skips the rest.
  void SetOutputs(std::vector<std::shared_ptr<Writer>> outputs);
  void AddOutput(std::shared_ptr<Writer> output);
  void AddHook(std::shared_ptr<Hook> hook);
  void RemoveHook(const std::shared_ptr<Hook>& hook);
  void RegisterExitHandler(std::function<void()> handler);
  // Replaces how the process ends; the default is std::exit. The program's
  // main has the code handed back to it instead, and returns it.
  void SetExitFunc(std::function<void(int)> exit);
  // Runs the exit handlers in order, then ends the process with `code`.
  void Exit(int code);

  // An entry with no fields.
  Entry WithField(std::string key, FieldValue value);
  Entry WithError(const core::Error& err);

  // Formats and writes one entry; called by Entry.
  void Write(Level level, std::string_view message, const Fields& fields,
             const core::Context* context);

 private:
  std::atomic<std::uint32_t> level_;
  std::atomic<std::uint32_t> default_;
  std::mutex mu_;  // one entry at a time: lines never interleave
  std::vector<std::shared_ptr<Writer>> outputs_;
  std::string buffer_;
  std::mutex hooksMu_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::mutex exitMu_;
  std::vector<std::function<void()>> exitHandlers_;
  std::function<void(int)> exit_;
};

// A logger with fields (and optionally a context) attached; cheap to copy.
class Entry {
 public:
  explicit Entry(Logger& logger) : logger_(&logger) {}

  Entry WithField(std::string key, FieldValue value) const;
  Entry WithFields(Fields fields) const;
  // The field "error".
  Entry WithError(const core::Error& err) const { return WithField("error", err); }
  Entry WithContext(core::Context ctx) const;

  const Fields& GetFields() const { return fields_; }
  const core::Context* GetContext() const { return context_ ? &*context_ : nullptr; }
  Logger& GetLogger() const { return *logger_; }
  bool Enabled(Level level) const { return logger_->IsLevelEnabled(level); }

  void Log(Level level, std::string_view message) const;
  void Panic(std::string_view m) const { Log(Level::PANIC_LEVEL, m); }
  void Fatal(std::string_view m) const { Log(Level::FATAL_LEVEL, m); }
  void Error(std::string_view m) const { Log(Level::ERROR_LEVEL, m); }
  void Warn(std::string_view m) const { Log(Level::WARNING_LEVEL, m); }
  void Info(std::string_view m) const { Log(Level::INFO_LEVEL, m); }
  void Debug(std::string_view m) const { Log(Level::DEBUG_LEVEL, m); }
  void Trace(std::string_view m) const { Log(Level::TRACE_LEVEL, m); }

  // Formatted with {fmt}; nothing is formatted when the level is filtered out.
  template <class... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... args) const {
    if (!Enabled(level)) return;
    Log(level, fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  void Panicf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::PANIC_LEVEL, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::FATAL_LEVEL, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::ERROR_LEVEL, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::WARNING_LEVEL, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::INFO_LEVEL, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::DEBUG_LEVEL, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::TRACE_LEVEL, f, std::forward<A>(a)...);
  }

 private:
  Logger* logger_;
  Fields fields_;
  std::optional<core::Context> context_;
};

}  // namespace tavrin::log
