#include "log/log.h"

namespace tavrin::log {

Entry GetLogger(Logger& logger, MODULE_ENUM module, std::string_view at) {
  Entry entry = Entry(logger).WithField("module", module);
  if (!at.empty()) entry = entry.WithField("at", fmt::format("{}()", at));
  return entry;
}

void Setup(Logger& logger, bool dev) {
  Level level = dev ? Level::DEBUG_LEVEL : Level::WARNING_LEVEL;
  logger.SetLevel(level);
  logger.SetDefaultLevel(level);
}

void SetDev(Logger& logger, bool on) {
  Entry entry = logger.WithField("new value", on);
  // The message goes out before the level changes.
  if (on) {
    entry.Warn("setting dev mode");
    logger.SetLevel(Level::DEBUG_LEVEL);
    return;
  }
  Level level = logger.DefaultLevel();
  entry.Warnf("reverting to default log level {}", LevelName(level));
  logger.SetLevel(level);
}

std::string GetLogFile(const dir::DataRoot& root, std::string_view name) {
  return root.Join(fmt::format("logs/tavrn-{}", name));
}

std::shared_ptr<RotatingWriter> CreateLogFile(const dir::DataRoot& root, std::string_view name) {
  RotatingOptions options;
  options.filename = GetLogFile(root, name);
  return std::make_shared<RotatingWriter>(std::move(options));
}

}  // namespace tavrin::log
