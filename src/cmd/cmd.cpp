#include "cmd/cmd.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>

#include "client/client.h"
#include "cmd/console.h"
#include "config/config.h"
#include "config/remote_config.h"
#include "core/stacktrace.h"
#include "log/log.h"
#include "telemetry/telemetry.h"

namespace tavrin::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto kFlushLimit = 5s;

// A boolean as command lines usually spell it; nullopt for anything else.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

Outcome crashGuard(App& app, const core::Context& ctx, const std::exception_ptr& failure,
                   const Steps& steps) {
  std::string value = core::DescribeFailure(failure);
  log::Entry logger(app.Logger());
  logger.WithField("panic", value).Error("unhandled panic occurred");
  std::string trace = core::CaughtStackTrace();
  logger.Errorf("stacktrace: {}", trace);
  if (steps.reportCrash) steps.reportCrash(ctx, value);
  if (steps.flushTelemetry) steps.flushTelemetry(app, kFlushLimit);
  // The span stays open: the run did not end as a run ends.
  return {.kind = Outcome::Kind::Crashed, .error = core::NewError(value)};
}

}  // namespace

App::App()
    : root_(dir::DataRoot::Default()),
      http_{.Resolvers = http::ParseResolvers(config::BuildResolvers()),
            .CaBundle = config::BuildCaBundle(),
            .Logger = &logger_} {}

App::~App() {
  front_.reset();
  remote_.reset();
  store_.reset();
  telemetry_.reset();
  settings_.reset();
  // The log file, and its clean-up task, go with the outputs.
  logger_.SetOutputs({log::StderrWriter()});
}

void setupLogger(App& app, std::string_view name) {
  auto file = log::CreateLogFile(*app.Root(), name);
  std::vector<std::shared_ptr<log::Writer>> outputs{file};
  if (app.Settings().DevMode) outputs.push_back(log::StdoutWriter());
  app.Logger().SetOutputs(std::move(outputs));
  app.Logger().WithField("file", file->Filename()).Warn("log file created");
}

Steps DefaultSteps() {
  Steps steps;
  steps.initTelemetry = [](App& app) {
    telemetry::InitSentry(app.Telemetry(), app.Settings().DevMode);
  };
  steps.remoteConfig = [](App& app) {
    return std::make_unique<config::RemoteConfig>(config::DefaultRemoteFetch(app.Http()),
                                                  app.Logger());
  };
  steps.startGUI = [](App& app, const RunOptions& options) -> core::Result<void> {
    // Without the remote configuration step there is no document to serve.
    if (app.Remote() == nullptr) return core::Fail("no remote configuration");
    return client::StartGUI({.front = app.Front(),
                             .remote = *app.Remote(),
                             .store = app.Store(),
                             .logger = app.Logger(),
                             .logFile = log::GetLogFile(*app.Root(), "app.log"),
                             .hidden = options.hidden});
  };
  steps.startTransaction = [](const core::Context& ctx, std::string_view op,
                              std::string_view name) {
    auto [tx, traced] = telemetry::CreateSentryTransaction(ctx, op, name);
    // An init-capture: clang before 16 cannot capture a structured binding.
    return std::pair{traced, std::function<void()>([tx = tx] { tx->Finish(); })};
  };
  steps.reportCrash = [](const core::Context& ctx, const std::string& failure) {
    telemetry::ReportCrash(ctx, failure);
  };
  steps.flushTelemetry = [](App& app, std::chrono::nanoseconds limit) {
    app.Telemetry().FlushForExit(limit);
  };
  return steps;
}

Outcome Execute(App& application, const std::vector<std::string>& args, const Steps& steps) {
  // What must be known before the command line is read.
  if (!application.Root()) {
    return {.kind = Outcome::Kind::NoDataRoot, .error = application.Root().error()};
  }

  CLI::App app{"Tavrin GUI client", "tavrin"};
  app.set_help_flag("-h,--help", "help for tavrin");
  // Read as text: the flag parser alone would take "2", "yes" or an empty value.
  std::string devText = "false";
  app.add_flag("--dev", devText, "run in dev mode");
  bool hidden = false;
  app.add_flag("--hidden", hidden, "start with the window hidden (tray only)");
  // Arguments such as a file name handed over by the file manager are ignored.
  std::vector<std::string> ignored;
  app.add_option("args", ignored)->group("");

  // CLI11 wants the arguments last-first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  bool dev = false;
  try {
    // The parser reads "--dev=" as the flag alone.
    for (const std::string& arg : args) {
      if (arg == "--") break;
      if (arg == "--dev=") throw CLI::ValidationError("--dev", "a value must follow \"=\"");
    }
    app.parse(reversed);
    std::optional<bool> value = parseBool(devText);
    if (!value) {
      throw CLI::ValidationError("--dev", fmt::format("invalid boolean value \"{}\"", devText));
    }
    dev = *value;
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    ReleaseConsole();
    return {};
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n" << app.help() << std::flush;
    ReleaseConsole();
    return {.kind = Outcome::Kind::BadCommandLine, .error = core::NewError(e.what())};
  }
  // A terminal that started the program does not own it: closing it or a
  // Ctrl+C typed there later is not for us. The developer's mode keeps it.
  if (dev) {
    KeepConsoleForDev(application.Logger());
  } else {
    ReleaseConsole();
  }

  // The pre-run step: the parts of the application object, in their order.
  App& a = application;
  a.settings_ = config::InitConfig(dev, a.logger_);
  log::Setup(a.logger_, a.settings_->DevMode);
  a.telemetry_ = std::make_unique<telemetry::Telemetry>(a.logger_);
  if (steps.initTelemetry) steps.initTelemetry(a);
  a.store_ = std::make_unique<localstorage::Store>();
  if (steps.remoteConfig) a.remote_ = steps.remoteConfig(a);

  // The run step.
  core::Context ctx = a.telemetry_->Root();
  std::function<void()> finishSpan;
  if (steps.startTransaction)
    std::tie(ctx, finishSpan) = steps.startTransaction(ctx, "start", "root.app");
  core::Result<void> ran;
  try {
    setupLogger(a, "app.log");
    log::Entry(a.logger_)
        .WithFields({{"version", config::BuildVersion()}, {"commit", config::BuildCommit()}})
        .Debug("starting tavrin");
    if (a.remote_ != nullptr) {
      auto front = client::getFrontService(config::GetStaticConfig(), *a.remote_, *a.store_,
                                           *a.telemetry_, a.logger_, a.http_);
      if (!front) return {.kind = Outcome::Kind::NoRunner, .error = front.error()};
      a.front_ = std::move(*front);
    }
    if (steps.startGUI) ran = steps.startGUI(a, RunOptions{.hidden = hidden});
  } catch (...) {
    return crashGuard(a, ctx, std::current_exception(), steps);
  }
  if (finishSpan) finishSpan();
  // What the run queued (its last log records, the span) is not left behind.
  if (steps.flushTelemetry) steps.flushTelemetry(a, kFlushLimit);
  if (a.remote_ != nullptr) {
    if (auto givenUp = a.remote_->GivenUp()) {
      return {.kind = Outcome::Kind::RemoteConfigGivenUp, .error = *givenUp};
    }
  }
  if (!ran) return {.kind = Outcome::Kind::NoWebView, .error = ran.error()};
  return {};
}

Outcome Execute(App& app, int argc, char** argv) {
  AttachParentConsole();
  return Execute(app, CommandLineArgs(argc, argv), DefaultSteps());
}

}  // namespace tavrin::cmd
