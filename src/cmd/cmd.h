// The command line, the start-up sequence and the application object.
//
//   cmd::App app;                                 // data directory, logger
//   cmd::Outcome outcome = cmd::Execute(app, args, cmd::DefaultSteps());
//   // main makes the exit code of outcome, then app ends all it made
//
// Execute() parses the arguments, runs the pre-run step (runtime config, log
// level, telemetry, store, remote-config fetch) and the run step (log file,
// front service, then the desktop application until it ends), and turns a
// crash in the run step into its outcome. It never ends the process.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/remote_config.h"
#include "core/context.h"
#include "core/error.h"
#include "dir/dir.h"
#include "http/http.h"
#include "localstorage/local_storage.h"
#include "log/logger.h"
#include "service/front_service.h"
#include "telemetry/telemetry.h"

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

struct Steps;

// What one run of the program owns, made in this order as start-up reaches
// each and ended in the reverse one, so that whatever a part uses outlives
// it: the data directory, the logger and its outputs, the settings (the
// runtime configuration), the telemetry, the store, the remote configuration
// and the front service. main makes one; a test makes its own.
class App {
 public:
  // The data directory (or why there is none) and the logger, at level info
  // on standard error.
  App();
  // Ends what it made, last made first: the front service and its tasks, the
  // fetch, telemetry's sending task, the log file.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const core::Result<dir::DataRoot>& Root() const { return root_; }
  log::Logger& Logger() { return logger_; }
  // The parts start-up has made so far; each is there from its step on.
  const config::ConfigType& Settings() const { return *settings_; }
  telemetry::Telemetry& Telemetry() { return *telemetry_; }
  localstorage::Store& Store() { return *store_; }
  config::RemoteConfig* Remote() { return remote_.get(); }
  const std::shared_ptr<service::FrontService>& Front() const { return front_; }
  // The HTTP settings of this build: its resolvers and CA file.
  const http::Options& Http() const { return http_; }

 private:
  friend Outcome Execute(App& app, const std::vector<std::string>& args, const Steps& steps);

  const core::Result<dir::DataRoot> root_;
  log::Logger logger_;
  const http::Options http_;
  std::optional<config::ConfigType> settings_;
  std::unique_ptr<telemetry::Telemetry> telemetry_;
  std::unique_ptr<localstorage::Store> store_;
  std::unique_ptr<config::RemoteConfig> remote_;
  std::shared_ptr<service::FrontService> front_;
};

// What the command line asks of the application.
struct RunOptions {
  // --hidden: the window starts hidden, the tray only (the sign-in start).
  bool hidden = false;
};

// The calls into the rest of the program that start-up makes. An empty one is
// skipped; tests replace them.
struct Steps {
  // Initialises telemetry, after the log level is set.
  std::function<void(App& app)> initTelemetry;
  // Starts the remote configuration's fetch; the object lives, and its task
  // runs, as long as the application object.
  std::function<std::unique_ptr<config::RemoteConfig>(App& app)> remoteConfig;
  // Opens the "root.app" transaction: gives a context carrying the telemetry
  // hub, and the action that finishes the span.
  std::function<std::pair<core::Context, std::function<void()>>(
      const core::Context&, std::string_view op, std::string_view name)>
      startTransaction;
  // Runs the desktop application; returns when its event loop has ended,
  // with an error when the window could not show the page.
  std::function<core::Result<void>(App& app, const RunOptions& options)> startGUI;
  // Reports a crash (its printed value) through the hub the context carries.
  std::function<void(const core::Context&, const std::string& failure)> reportCrash;
  // Waits up to the limit for queued reports to be delivered: after a crash,
  // and when the run ends normally.
  std::function<void(App& app, std::chrono::nanoseconds)> flushTelemetry;
};

// The steps of the real program.
Steps DefaultSteps();

// Points app's logger at the log file "tavrn-<name>" in the data directory
// (plus standard output in dev mode) and notes "log file created".
void setupLogger(App& app, std::string_view name);

// Runs the root command over args (program name excluded) with app. Help:
// printed, Done. A parse error: message and usage on standard error,
// BadCommandLine.
Outcome Execute(App& app, const std::vector<std::string>& args, const Steps& steps);
Outcome Execute(App& app, int argc, char** argv);

}  // namespace tavrin::cmd
