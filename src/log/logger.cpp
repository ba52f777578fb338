#include "log/logger.h"

#include <cstdlib>

#include "log/format.h"
#include "log/os.h"

namespace tavrin::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::PANIC_LEVEL:
      return "panic";
    case Level::FATAL_LEVEL:
      return "fatal";
    case Level::ERROR_LEVEL:
      return "error";
    case Level::WARNING_LEVEL:
      return "warning";
    case Level::INFO_LEVEL:
      return "info";
    case Level::DEBUG_LEVEL:
      return "debug";
    case Level::TRACE_LEVEL:
      return "trace";
  }
  return "unknown";
}

std::string FieldValue::Text() const {
  struct {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const core::Error& e) const { return e.Message(); }
  } visitor;
  return std::visit(visitor, v_);
}

namespace {

class StdWriter final : public Writer {
 public:
  explicit StdWriter(os::StdStream stream) : stream_(stream) {}

  core::Result<void> Write(std::string_view entry) override { return os::WriteStd(stream_, entry); }

 private:
  os::StdStream stream_;
};

// Notes a failure of the logger itself where someone may still see it.
void noteOnStderr(std::string_view what, const core::Error& err) {
  std::string line = fmt::format("{}{}\n", what, err.Message());
  (void)StderrWriter()->Write(line);
}

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static const auto w = std::make_shared<StdWriter>(os::StdStream::STDERR_STREAM);
  return w;
}

std::shared_ptr<Writer> StdoutWriter() {
  static const auto w = std::make_shared<StdWriter>(os::StdStream::STDOUT_STREAM);
  return w;
}

Logger::Logger()
    : level_(static_cast<std::uint32_t>(Level::INFO_LEVEL)),
      default_(static_cast<std::uint32_t>(Level::INFO_LEVEL)),
      outputs_{StderrWriter()},
      exit_([](int code) { std::exit(code); }) {}

void Logger::SetOutputs(std::vector<std::shared_ptr<Writer>> outputs) {
  std::lock_guard lock(mu_);
  outputs_ = std::move(outputs);
}

void Logger::AddOutput(std::shared_ptr<Writer> output) {
  std::lock_guard lock(mu_);
  outputs_.push_back(std::move(output));
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(hooksMu_);
  hooks_.push_back(std::move(hook));
}

void Logger::RemoveHook(const std::shared_ptr<Hook>& hook) {
  std::lock_guard lock(hooksMu_);
  std::erase(hooks_, hook);
}

void Logger::RegisterExitHandler(std::function<void()> handler) {
  std::lock_guard lock(exitMu_);
  exitHandlers_.push_back(std::move(handler));
}

void Logger::SetExitFunc(std::function<void(int)> exit) {
  std::lock_guard lock(exitMu_);
  exit_ = std::move(exit);
}

void Logger::Exit(int code) {
  std::vector<std::function<void()>> handlers;
  std::function<void(int)> exit;
  {
    std::lock_guard lock(exitMu_);
    handlers = exitHandlers_;
    exit = exit_;
  }
  for (auto& handler : handlers) {
    // A failing handler must not keep the others (or the exit) from running.
    try {
      handler();
    } catch (const std::exception& e) {
      noteOnStderr("exit handler failed: ", core::NewError(e.what()));
    } catch (...) {
      noteOnStderr("exit handler failed: ", core::NewError("unknown exception"));
    }
  }
  exit(code);
}

Entry Logger::WithField(std::string key, FieldValue value) {
  return Entry(*this).WithField(std::move(key), std::move(value));
}

Entry Logger::WithError(const core::Error& err) {
  return Entry(*this).WithError(err);
}

void Logger::Write(Level level, std::string_view message, const Fields& fields,
                   const core::Context* context) {
  Record record{std::chrono::system_clock::now(), level, message, fields, context};

  std::vector<std::shared_ptr<Hook>> hooks;
  {
    std::lock_guard lock(hooksMu_);
    hooks = hooks_;
  }
  for (auto& hook : hooks) {
    if (!hook->Wants(level)) continue;
    if (auto fired = hook->Fire(record); !fired)
      noteOnStderr("failed to fire hook: ", fired.error());
  }

  {
    std::lock_guard lock(mu_);
    buffer_.clear();
    AppendLine(buffer_, record);
    for (auto& output : outputs_) {
      if (auto written = output->Write(buffer_); !written) {
        noteOnStderr("failed to write to log, ", written.error());
        break;
      }
    }
    // Keep one long entry from pinning its memory for the life of the process.
    if (buffer_.capacity() > 64 * 1024) std::string().swap(buffer_);
  }

  // Panic also runs the exit handlers, so that telemetry queued for this very
  // entry is delivered before the process ends.
  if (level == Level::FATAL_LEVEL) Exit(1);
  if (level == Level::PANIC_LEVEL) Exit(2);
}

Entry Entry::WithField(std::string key, FieldValue value) const {
  Entry copy = *this;
  for (auto& field : copy.fields_) {
    if (field.first == key) {
      field.second = std::move(value);
      return copy;
    }
  }
  copy.fields_.emplace_back(std::move(key), std::move(value));
  return copy;
}

Entry Entry::WithFields(Fields fields) const {
  Entry copy = *this;
  for (auto& [key, value] : fields) copy = copy.WithField(std::move(key), std::move(value));
  return copy;
}

Entry Entry::WithContext(core::Context ctx) const {
  Entry copy = *this;
  copy.context_ = std::move(ctx);
  return copy;
}

void Entry::Log(Level level, std::string_view message) const {
  if (!logger_->IsLevelEnabled(level)) return;
  logger_->Write(level, message, fields_, GetContext());
}

}  // namespace tavrin::log
