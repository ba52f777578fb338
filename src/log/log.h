// Module loggers, the dev-mode switch and the log file, over a Logger the
// program owns (the application object's; tests make their own).
//
// A logger starts at level info, writing to standard error; the program
// points its own at the rotating file and, in dev mode, standard output
// after it once its run starts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dir/dir.h"
#include "log/logger.h"
#include "log/rotating_writer.h"

namespace tavrin::log {

// Module labels: "config", "http", "service", "async", "pkg.client", "loomview".
using MODULE_ENUM = std::string_view;

// An entry of logger with module=<module> and, when `at` is given, at=<at>().
Entry GetLogger(Logger& logger, MODULE_ENUM module, std::string_view at = {});

// Debug when dev, else warning; also remembered as the logger's default level.
void Setup(Logger& logger, bool dev);
// Run-time switch: debug when on, else back to the default level.
void SetDev(Logger& logger, bool on);

// <data dir>/logs/tavrn-<name>.
std::string GetLogFile(const dir::DataRoot& root, std::string_view name);
// The rotating writer for GetLogFile(name): 10 MiB, 3 rotated files, 28 days.
std::shared_ptr<RotatingWriter> CreateLogFile(const dir::DataRoot& root, std::string_view name);

}  // namespace tavrin::log
