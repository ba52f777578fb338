// The start-up sequence and the run step's crash guard, with the calls into
// the rest of the program replaced by recorders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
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
  steps.remoteConfig = [note] { note("remote config"); };
  steps.initTelemetry = [note] {
    note("telemetry at level " + std::string(log::LevelName(log::StandardLogger().GetLevel())));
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
  steps.flushTelemetry = [note](std::chrono::nanoseconds limit) {
    note("flush " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
  };
  return steps;
}

// A death test re-runs the test in a new process; the folder is handed over
// through the environment so that both look at the same files.
struct StartUp : testing::Test {
  StartUp() {
    if (const char* inherited = std::getenv("TAVRIN_TEST_HOME")) {
      home = inherited;
    } else {
      owned.emplace();
      home = owned->Path();
      setenv("TAVRIN_TEST_HOME", home.c_str(), 1);
    }
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    trail = home + "/trail";
  }
  ~StartUp() override { unsetenv("TAVRIN_TEST_HOME"); }
  std::string logPath() const { return home + "/tavrin/logs/tavrn-app.log"; }
  std::string logFile() const { return test::ReadFile(logPath()); }
  std::optional<test::TempDir> owned;
  std::string home;
  std::string trail;
};

TEST_F(StartUp, RunsTheStepsInOrderAndFinishesTheSpan) {
  Steps steps = recordingSteps(trail);
  // The remote fetch runs on a task of its own; wait for it before reading.
  auto fetched = std::make_shared<std::promise<void>>();
  steps.remoteConfig = [fetched, note = steps.remoteConfig] {
    note();
    fetched->set_value();
  };
  steps.startGUI = [this](const RunOptions&) {
    // The log file is in place before the application starts.
    std::ofstream(trail, std::ios::app)
        << "gui, log file " << (logFile().empty() ? "missing" : "present") << "\n";
  };
  Execute({"--dev=false"}, steps);
  fetched->get_future().wait();
  std::string got = test::ReadFile(trail);
  // The remote fetch's note may come at any point.
  auto remote = got.find("remote config\n");
  ASSERT_NE(remote, std::string::npos) << got;
  got.erase(remote, std::string("remote config\n").size());
  EXPECT_EQ(got,
            "telemetry at level warning\n"
            "transaction start root.app\n"
            "gui, log file present\n"
            "span finished\n"
            "flush 5s\n");
}

struct CrashCase {
  void (*crash)();
  std::string failure;
  std::string thrower;
};

// One death test per case: a re-run test must reach its own death statement
// without passing another case's checks first.
class CrashGuard : public StartUp, public testing::WithParamInterface<CrashCase> {};

TEST_P(CrashGuard, CrashInTheApplicationIsLoggedReportedAndExitsTwo) {
  const CrashCase& c = GetParam();
  Steps steps = recordingSteps(trail);
  steps.startGUI = [crash = c.crash](const RunOptions&) { crash(); };
  EXPECT_EXIT(Execute({}, steps), testing::ExitedWithCode(2), "");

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
  // The process ended at once: the span stayed open.
  EXPECT_EQ(got.find("span finished"), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CrashGuard,
    testing::Values(CrashCase{windowProcedure, "window exploded", "windowProcedure"},
                    CrashCase{foreignCallback, "unknown exception", "foreignCallback"}));

}  // namespace
}  // namespace tavrin::cmd
