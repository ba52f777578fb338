// The command line and the start-up sequence.
//
// Execute() fixes the data directory, parses the arguments, runs the pre-run
// step (runtime config, remote-config fetch, log level, telemetry) and the
// run step (log file, then the desktop application until it ends), and turns
// a crash in the run step into its outcome. It never ends the process: main
// turns what it returns into the exit code.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/remote_config.h"
#include "core/context.h"
#include "core/error.h"

namespace tavrin::cmd {

// What ended the program; main makes the exit code of it and writes the
// record the kind asks for.
struct Outcome {
  enum class Kind {
    Done,                 // the run ended, or the help was printed: code 0
    BadCommandLine,       // the parser said why on standard error: code 1
    NoDataRoot,           // the data directory cannot be known: fatal record, code 1
    NoRunner,             // the service runner cannot be made: fatal record, code 1
    NoWebView,            // the window cannot show the page: code 1
    Crashed,              // the run step's guard logged and reported it: code 2
    RemoteConfigGivenUp,  // the remote configuration's fetch gave up: panic record, code 2
  };
  Kind kind = Kind::Done;
  std::optional<core::Error> error;  // the cause, for the kinds that have one
};

// The calls into the rest of the program that start-up makes. An empty one is
// skipped; tests replace them.
struct Steps {
  // Starts the remote configuration's fetch; the object lives, and its task
  // runs, until Execute returns.
  std::function<std::unique_ptr<config::RemoteConfig>()> remoteConfig;
  // Initialises telemetry, after the log level is set.
  std::function<void(bool devMode)> initTelemetry;
  // Opens the "root.app" transaction: gives a context carrying the telemetry
  // hub, and the action that finishes the span.
  std::function<std::pair<core::Context, std::function<void()>>(
      const core::Context&, std::string_view op, std::string_view name)>
      startTransaction;
  // Runs the desktop application; returns when its event loop has ended,
  // with an error when the program could not do its work.
  std::function<core::Result<void>(config::RemoteConfig* remote)> startGUI;
  // Reports a crash (its printed value) through the hub the context carries.
  std::function<void(const core::Context&, const std::string& failure)> reportCrash;
  // Waits up to the limit for queued reports to be delivered: after a crash,
  // and when the run ends normally.
  std::function<void(std::chrono::nanoseconds)> flushTelemetry;
};

// The steps of the real program.
Steps DefaultSteps();

// Runs the root command over args (program name excluded). Help: printed,
// Done. A parse error: message and usage on standard error, BadCommandLine.
Outcome Execute(const std::vector<std::string>& args, const Steps& steps);
Outcome Execute(int argc, char** argv);

}  // namespace tavrin::cmd
