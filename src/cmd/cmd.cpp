#include "cmd/cmd.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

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

// Fixes what must be known before the command line is read.
void initPackages() {
  if (auto fixed = dir::SetDefaultRoot(); !fixed) {
    log::Entry(log::StandardLogger())
        .WithError(fixed.error())
        .Fatal("can not set dafault root dir");
  }
}

void preRun(bool dev, const Steps& steps) {
  const config::ConfigType& cfg = config::InitConfig(dev);
  if (steps.remoteConfig) std::thread(steps.remoteConfig).detach();
  log::Setup(cfg.DevMode);
  if (steps.initTelemetry) steps.initTelemetry();
}

[[noreturn]] void crashGuard(const core::Context& ctx, const std::exception_ptr& failure,
                             const Steps& steps) {
  std::string value = core::DescribeFailure(failure);
  log::Entry logger(log::StandardLogger());
  logger.WithField("panic", value).Error("unhandled panic occurred");
  std::string trace = core::CaughtStackTrace();
  logger.Errorf("stacktrace: {}", trace);
  if (steps.reportCrash) steps.reportCrash(ctx, value);
  if (steps.flushTelemetry) steps.flushTelemetry(kFlushLimit);
  // At once: the span stays open and no other clean-up runs.
  std::_Exit(2);
}

void run(const Steps& steps, const RunOptions& options) {
  core::Context ctx = core::Context::Background();
  std::function<void()> finishSpan;
  if (steps.startTransaction)
    std::tie(ctx, finishSpan) = steps.startTransaction(ctx, "start", "root.app");
  try {
    log::setupLogger("app.log");
    log::Entry(log::StandardLogger())
        .WithFields({{"version", config::BuildVersion()}, {"commit", config::BuildCommit()}})
        .Debug("starting tavrin");
    if (steps.startGUI) steps.startGUI(options);
  } catch (...) {
    crashGuard(ctx, std::current_exception(), steps);
  }
  if (finishSpan) finishSpan();
  // What the run queued (its last log records, the span) is not left behind.
  if (steps.flushTelemetry) steps.flushTelemetry(kFlushLimit);
}

}  // namespace

Steps DefaultSteps() {
  Steps steps;
  steps.remoteConfig = [] { config::RemoteCfg(); };
  steps.initTelemetry = telemetry::InitSentry;
  steps.startGUI = [](const RunOptions& options) { client::StartGUI(options.hidden); };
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

void Execute(const std::vector<std::string>& args, const Steps& steps) {
  initPackages();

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
    return;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n" << app.help() << std::flush;
    ReleaseConsole();
    std::exit(1);
  }
  // A terminal that started the program does not own it: closing it or a
  // Ctrl+C typed there later is not for us. The developer's mode keeps it.
  if (dev) {
    KeepConsoleForDev();
  } else {
    ReleaseConsole();
  }

  preRun(dev, steps);
  run(steps, RunOptions{.hidden = hidden});
}

void Execute(int argc, char** argv) {
  AttachParentConsole();
  Execute(CommandLineArgs(argc, argv), DefaultSteps());
  // The remote fetch may still be retrying on its own task: end through the
  // exit handlers instead of running static destructors beneath it.
  log::StandardLogger().Exit(0);
}

}  // namespace tavrin::cmd
