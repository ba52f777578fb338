// The process logger, its dev-mode switch and the log file.
//
// Until Setup() runs the level is info; until SetupLogger() runs every entry
// goes to standard error. Afterwards entries go to the rotating file and, in
// dev mode, to standard output after it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "log/logger.h"
#include "log/rotating_writer.h"

namespace tavrin::log {

// Module labels: "config", "http", "service", "async", "pkg.client", "loomview".
using MODULE_ENUM = std::string_view;

// The one logger of the process.
Logger& StandardLogger();

// An entry with module=<module> and, when `at` is given, at=<at>().
Entry GetLogger(MODULE_ENUM module, std::string_view at = {});

// Debug when dev, else warning; also remembered as the default level.
void Setup(bool dev);
// Run-time switch: debug when on, else back to the default level.
void SetDev(bool on);
Level DefaultLevel();

// <data dir>/logs/tavrn-<name>.
std::string GetLogFile(std::string_view name);
// The rotating writer for GetLogFile(name): 10 MiB, 3 rotated files, 28 days.
std::shared_ptr<RotatingWriter> CreateLogFile(std::string_view name);

// Points the process logger at the log file (plus standard output in dev
// mode, the runtime configuration's DevMode) and notes "log file created".
void setupLogger(std::string_view name, bool devMode);

}  // namespace tavrin::log
