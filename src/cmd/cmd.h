// The command line and the start-up sequence.
//
// Execute() parses the arguments, runs the pre-run step (runtime config,
// background remote-config fetch, log level, telemetry) and the run step (log
// file, then the desktop application until it ends), and turns a crash in the
// run step into exit code 2.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"

namespace tavrin::cmd {

// What the command line asks of the application.
struct RunOptions {
  // --hidden: the window starts hidden, the tray only (the sign-in start).
  bool hidden = false;
};

// The calls into the rest of the program that start-up makes. An empty one is
// skipped; tests replace them.
struct Steps {
  // Fetches the remote configuration; run on a task of its own, not awaited.
  std::function<void()> remoteConfig;
  // Initialises telemetry, after the log level is set.
  std::function<void()> initTelemetry;
  // Opens the "root.app" transaction: gives a context carrying the telemetry
  // hub, and the action that finishes the span.
  std::function<std::pair<core::Context, std::function<void()>>(
      const core::Context&, std::string_view op, std::string_view name)>
      startTransaction;
  // Runs the desktop application; returns when its event loop has ended.
  std::function<void(const RunOptions&)> startGUI;
  // Reports a crash (its printed value) through the hub the context carries.
  std::function<void(const core::Context&, const std::string& failure)> reportCrash;
  // Waits up to the limit for queued reports to be delivered: after a crash,
  // and when the run ends normally.
  std::function<void(std::chrono::nanoseconds)> flushTelemetry;
};

// The steps of the real program.
Steps DefaultSteps();

// Runs the root command over args (program name excluded). Help: printed,
// returns. A parse error: message and usage on standard error, exit code 1.
void Execute(const std::vector<std::string>& args, const Steps& steps);
void Execute(int argc, char** argv);

}  // namespace tavrin::cmd
