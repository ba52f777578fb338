#include "loomview/loomview.h"

namespace loomview {

Logger::Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

void Logger::Log(const core::Context& ctx, int level, std::string message,
                 std::vector<Attr> attrs) const {
  if (!handler_ || !handler_->Enabled(ctx, level)) return;
  Record record{.Time = std::chrono::system_clock::now(),
                .Level = level,
                .Message = std::move(message),
                .PC = 0,
                .Attrs = std::move(attrs)};
  // A handler that cannot write has nowhere to report that either.
  (void)handler_->Handle(ctx, record);
}

void Logger::Debug(std::string message, std::vector<Attr> attrs) const {
  Log(core::Context::Background(), LevelDebug, std::move(message), std::move(attrs));
}
void Logger::Info(std::string message, std::vector<Attr> attrs) const {
  Log(core::Context::Background(), LevelInfo, std::move(message), std::move(attrs));
}
void Logger::Warn(std::string message, std::vector<Attr> attrs) const {
  Log(core::Context::Background(), LevelWarn, std::move(message), std::move(attrs));
}
void Logger::Error(std::string message, std::vector<Attr> attrs) const {
  Log(core::Context::Background(), LevelError, std::move(message), std::move(attrs));
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(attrs));
}

Logger Logger::WithGroup(const std::string& name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

}  // namespace loomview
