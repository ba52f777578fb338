#include "log/log.h"

#include <atomic>

#include "dir/dir.h"

namespace tavrin::log {

namespace {

std::atomic<Level> defaultLevel{Level::INFO_LEVEL};

}  // namespace

Logger& StandardLogger() {
  // Never destroyed: tasks may still log while the process ends.
  static Logger* logger = new Logger();
  return *logger;
}

Entry GetLogger(MODULE_ENUM module, std::string_view at) {
  Entry entry = Entry(StandardLogger()).WithField("module", module);
  if (!at.empty()) entry = entry.WithField("at", fmt::format("{}()", at));
  return entry;
}

void Setup(bool dev) {
  Level level = dev ? Level::DEBUG_LEVEL : Level::WARNING_LEVEL;
  StandardLogger().SetLevel(level);
  defaultLevel.store(level);
}

void SetDev(bool on) {
  Entry entry = StandardLogger().WithField("new value", on);
  // The message goes out before the level changes.
  if (on) {
    entry.Warn("setting dev mode");
    StandardLogger().SetLevel(Level::DEBUG_LEVEL);
    return;
  }
  Level level = defaultLevel.load();
  entry.Warnf("reverting to default log level {}", LevelName(level));
  StandardLogger().SetLevel(level);
}

Level DefaultLevel() {
  return defaultLevel.load();
}

std::string GetLogFile(std::string_view name) {
  return dir::Join(fmt::format("logs/tavrn-{}", name));
}

std::shared_ptr<RotatingWriter> CreateLogFile(std::string_view name) {
  RotatingOptions options;
  options.filename = GetLogFile(name);
  return std::make_shared<RotatingWriter>(std::move(options));
}

}  // namespace tavrin::log
