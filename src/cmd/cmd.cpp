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
#include "dir/dir.h"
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

// The pre-run step; what it starts lives until Execute returns.
std::unique_ptr<config::RemoteConfig> preRun(bool dev, const Steps& steps) {
  const config::ConfigType& cfg = config::InitConfig(dev);
  std::unique_ptr<config::RemoteConfig> remote;
  if (steps.remoteConfig) remote = steps.remoteConfig();
  log::Setup(cfg.DevMode);
  if (steps.initTelemetry) steps.initTelemetry(cfg.DevMode);
  return remote;
}

Outcome crashGuard(const core::Context& ctx, const std::exception_ptr& failure,
                   const Steps& steps) {
  std::string value = core::DescribeFailure(failure);
  log::Entry logger(log::StandardLogger());
  logger.WithField("panic", value).Error("unhandled panic occurred");
  std::string trace = core::CaughtStackTrace();
  logger.Errorf("stacktrace: {}", trace);
  if (steps.reportCrash) steps.reportCrash(ctx, value);
  if (steps.flushTelemetry) steps.flushTelemetry(kFlushLimit);
  // The span stays open: the run did not end as a run ends.
  return {.kind = Outcome::Kind::Crashed, .error = core::NewError(value)};
}

Outcome run(bool dev, const Steps& steps, config::RemoteConfig* remote) {
  core::Context ctx = core::Context::Background();
  std::function<void()> finishSpan;
  if (steps.startTransaction)
    std::tie(ctx, finishSpan) = steps.startTransaction(ctx, "start", "root.app");
  core::Result<void> ran;
  try {
    log::setupLogger("app.log", dev);
    log::Entry(log::StandardLogger())
        .WithFields({{"version", config::BuildVersion()}, {"commit", config::BuildCommit()}})
        .Debug("starting tavrin");
    if (steps.startGUI) ran = steps.startGUI(remote);
  } catch (...) {
    return crashGuard(ctx, std::current_exception(), steps);
  }
  if (finishSpan) finishSpan();
  // What the run queued (its last log records, the span) is not left behind.
  if (steps.flushTelemetry) steps.flushTelemetry(kFlushLimit);
  if (remote != nullptr) {
    if (auto givenUp = remote->GivenUp()) {
      return {.kind = Outcome::Kind::RemoteConfigGivenUp, .error = *givenUp};
    }
  }
  if (!ran) {
    if (core::Is(ran.error(), loomview::WebViewUnavailable())) {
      return {.kind = Outcome::Kind::NoWebView, .error = ran.error()};
    }
    return {.kind = Outcome::Kind::NoRunner, .error = ran.error()};
  }
  return {};
}

}  // namespace

Steps DefaultSteps() {
  Steps steps;
  steps.remoteConfig = [] { return std::make_unique<config::RemoteConfig>(); };
  steps.initTelemetry = telemetry::InitSentry;
  steps.startGUI = [](config::RemoteConfig* remote) -> core::Result<void> {
    // Without the remote configuration step there is no document to serve.
    if (remote == nullptr) return core::Fail("no remote configuration");
    return client::StartGUI(*remote);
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
  steps.flushTelemetry = [](std::chrono::nanoseconds limit) { telemetry::FlushForExit(limit); };
  return steps;
}

Outcome Execute(const std::vector<std::string>& args, const Steps& steps) {
  // What must be known before the command line is read.
  if (auto fixed = dir::SetDefaultRoot(); !fixed) {
    return {.kind = Outcome::Kind::NoDataRoot, .error = fixed.error()};
  }

  CLI::App app{"Tavrin GUI client", "tavrin"};
  app.set_help_flag("-h,--help", "help for tavrin");
  // Read as text: the flag parser alone would take "2", "yes" or an empty value.
  std::string devText = "false";
  app.add_flag("--dev", devText, "run in dev mode");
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
    KeepConsoleForDev();
  } else {
    ReleaseConsole();
  }

  // Destroyed on the way out, after the run: the fetch, if still trying,
  // ends and its task is waited for.
  std::unique_ptr<config::RemoteConfig> remote = preRun(dev, steps);
  return run(dev, steps, remote.get());
}

Outcome Execute(int argc, char** argv) {
  AttachParentConsole();
  return Execute(CommandLineArgs(argc, argv), DefaultSteps());
}

}  // namespace tavrin::cmd
