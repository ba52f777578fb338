// The start-up sequence and the run step's crash guard, with the calls into
// the rest of the program replaced by recorders.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "cmd/cmd.h"
#include "log/log.h"
#include "support/temp_dir.h"

namespace tavrin::cmd {
namespace {

using namespace std::chrono_literals;

const core::ContextKey<std::string> kHub{"hub"};

[[gnu::noinline]] void windowProcedure() {
  throw std::runtime_error("window exploded");
}
[[gnu::noinline]] void foreignCallback() {
  throw 42;
}

// Steps that note each call in a file, so a test can read them after the
// process under test has exited.
Steps recordingSteps(const std::string& trail) {
  auto note = [trail](const std::string& what) {
    std::ofstream(trail, std::ios::app) << what << "\n";
  };
  Steps steps;
  // A fetch that notes itself and has the document at once.
  steps.remoteConfig = [note](App& app) {
    config::RemoteFetch fetch;
    fetch.now = std::chrono::steady_clock::now;
    fetch.sleep = [](const core::Context&, std::chrono::nanoseconds) {};
    fetch.random = [] { return 0.5; };
    fetch.attempt = [note](const core::Context&) -> core::Result<config::RemoteConfigType> {
      note("remote config");
      return config::RemoteConfigType{};
    };
    return std::make_unique<config::RemoteConfig>(std::move(fetch), app.Logger());
  };
  steps.initTelemetry = [note](App& app) {
    note("telemetry at level " + std::string(log::LevelName(app.Logger().GetLevel())) +
         (app.Settings().DevMode ? ", dev" : ""));
  };
  steps.startTransaction = [note](const core::Context& ctx, std::string_view op,
                                  std::string_view name) {
    note("transaction " + std::string(op) + " " + std::string(name));
    core::Context withHub = core::WithValue(ctx, kHub, std::make_shared<std::string>("root hub"));
    return std::pair{withHub, std::function<void()>([note] { note("span finished"); })};
  };
  steps.reportCrash = [note](const core::Context& ctx, const std::string& failure) {
    auto hub = ctx.Value(kHub);
    note("crash reported via " + (hub ? *hub : std::string("no hub")) + ": " + failure);
  };
  steps.flushTelemetry = [note](App&, std::chrono::nanoseconds limit) {
    note("flush " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
  };
  return steps;
}

// An application object of the test's own, its data directory in a fresh
// folder.
struct StartUp : testing::Test {
  StartUp() {
    setenv("XDG_CONFIG_HOME", home.Path().c_str(), 1);
    app.emplace();
  }
  // The log file goes before the folder.
  ~StartUp() override { app.reset(); }
  std::string logPath() const { return home.Path() + "/tavrin/logs/tavrn-app.log"; }
  std::string logFile() const { return test::ReadFile(logPath()); }
  test::TempDir home;
  std::string trail = home.Path() + "/trail";
  std::optional<App> app;
};

TEST_F(StartUp, RunsTheStepsInOrderAndFinishesTheSpan) {
  Steps steps = recordingSteps(trail);
  steps.startGUI = [this](App& app, const RunOptions&) -> core::Result<void> {
    // The log file is in place before the application starts, and the
    // remote configuration and the front service are there.
    std::ofstream(trail, std::ios::app)
        << "gui, log file " << (logFile().empty() ? "missing" : "present") << ", remote config "
        << (app.Remote() != nullptr && app.Remote()->RemoteCfg(core::Context()) ? "read"
                                                                                : "missing")
        << ", front service " << (app.Front() ? "made" : "missing") << "\n";
    return {};
  };
  EXPECT_EQ(Execute(*app, {"--dev=false"}, steps).kind, Outcome::Kind::Done);
  // The fetch's task has ended once the application object is gone.
  app.reset();
  std::string got = test::ReadFile(trail);
  // The remote fetch's note may come at any point.
  auto remote = got.find("remote config\n");
  ASSERT_NE(remote, std::string::npos) << got;
  got.erase(remote, std::string("remote config\n").size());
  EXPECT_EQ(got,
            "telemetry at level warning\n"
            "transaction start root.app\n"
            "gui, log file present, remote config read, front service made\n"
            "span finished\n"
            "flush 5s\n");
}

struct CrashCase {
  void (*crash)();
  std::string failure;
  std::string thrower;
};

class CrashGuard : public StartUp, public testing::WithParamInterface<CrashCase> {};

// What main then ends the process with code 2 for.
TEST_P(CrashGuard, CrashInTheApplicationIsLoggedReportedAndEndsTheRun) {
  const CrashCase& c = GetParam();
  Steps steps = recordingSteps(trail);
  steps.startGUI = [crash = c.crash](App&, const RunOptions&) -> core::Result<void> {
    crash();
    return {};
  };
  Outcome outcome = Execute(*app, {}, steps);
  EXPECT_EQ(outcome.kind, Outcome::Kind::Crashed);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->Message(), c.failure);

  std::string log = logFile();
  std::string shown =
      c.failure.find(' ') == std::string::npos ? c.failure : "\"" + c.failure + "\"";
  EXPECT_NE(log.find("level=error msg=\"unhandled panic occurred\" panic=" + shown + "\n"),
            std::string::npos)
      << log;
  // A real, symbolised trace from the throw through the run step.
  auto trace = log.find("level=error msg=\"stacktrace: ");
  ASSERT_NE(trace, std::string::npos) << log;
  auto thrower = log.find(c.thrower, trace);
  auto runStep = log.find("tavrin::cmd::Execute", trace);
  EXPECT_NE(thrower, std::string::npos) << log;
  EXPECT_NE(runStep, std::string::npos) << log;
  EXPECT_LT(thrower, runStep) << "innermost frame first";

  std::string got = test::ReadFile(trail);
  EXPECT_NE(got.find("crash reported via root hub: " + c.failure + "\nflush 5s\n"),
            std::string::npos)
      << got;
  // The run did not end as a run ends: the span stayed open.
  EXPECT_EQ(got.find("span finished"), std::string::npos) << got;
}

// A production start: the file gets the note of its making, then what is at
// warning or above, and nothing below.
TEST_F(StartUp, TheLogFileTakesWarningsAndAboveInAProductionStart) {
  Steps steps = recordingSteps(trail);
  steps.startGUI = [](App& app, const RunOptions&) -> core::Result<void> {
    log::GetLogger(app.Logger(), "service").Info("filtered");
    log::GetLogger(app.Logger(), "service").Error("kept");
    return {};
  };
  ASSERT_EQ(Execute(*app, {}, steps).kind, Outcome::Kind::Done);
  std::string content = logFile();
  auto nl = content.find('\n');
  ASSERT_NE(nl, std::string::npos) << content;
  auto afterTime = [](const std::string& line) { return line.substr(line.find(" level=") + 1); };
  EXPECT_EQ(afterTime(content.substr(0, nl + 1)),
            "level=warning msg=\"log file created\" file=" + logPath() + "\n");
  EXPECT_EQ(afterTime(content.substr(nl + 1)), "level=error msg=kept module=service\n");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CrashGuard,
    testing::Values(CrashCase{windowProcedure, "window exploded", "windowProcedure"},
                    CrashCase{foreignCallback, "unknown exception", "foreignCallback"}));

}  // namespace
}  // namespace tavrin::cmd
