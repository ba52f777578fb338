// Crash-guarded tasks: how each way a task can end is logged and what the
// task group gets back.
#include "async/go_with_recover.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "log/log.h"
#include "log/memory_writer.h"

namespace tavrin::async {
namespace {

using tavrin::test::AfterTime;
using tavrin::test::MemoryWriter;

// Must stay a function of its own: the CrashWithAnException case looks for this name in the logged
// stack trace, and inlining could drop the frame that carries it.
[[gnu::noinline]] void throwFromDeepInside() {
  throw std::runtime_error("index out of range");
}
// An int has no what() to read, so the log can only say "unknown exception" for it.
[[gnu::noinline]] void throwSomethingOdd() {
  throw 42;
}

// Sends the process-wide standard logger into memory for the length of one test, so that each test
// can compare everything its tasks logged.
struct Logged : testing::Test {
  Logged() {
    // sink is declared further down but already made here: default member initializers run before
    // the constructor's body.
    log::StandardLogger().SetOutputs({sink});
    // The "starting" and "ended" lines are logged at debug level; a higher level would drop them
    // and the line counts below would not match.
    log::StandardLogger().SetLevel(log::Level::DEBUG_LEVEL);
  }
  // The logger outlives the fixture, so its outputs are replaced, and later tests in this process
  // do not write into this test's sink.
  ~Logged() override { log::StandardLogger().SetOutputs({log::StderrWriter()}); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // The time differs from run to run, so lines are compared from "level=" on.
    for (const auto& l : sink->Lines()) out.push_back(AfterTime(l));
    return out;
  }
  std::shared_ptr<MemoryWriter> sink = std::make_shared<MemoryWriter>();
};

// A static, because EndCase keeps the address and the test reads through it long after the table
// was built.
const core::Error& noAgent() {
  static const core::Error e = core::NewError("no agent");
  return e;
}
// Cancellation under one layer of wrapping: its text is "reading: context canceled", and the task
// must still be logged as canceled, not as failed.
const core::Error& stoppedWhileReading() {
  static const core::Error e = core::Wrap("reading", core::Canceled());
  return e;
}

// "TRACE <function>" stands for the stack trace line, which must show where
// the crash was thrown.
struct EndCase {
  // Also ends the test's name, so it must be unique in the table and hold only letters, digits and
  // underscores.
  std::string name;
  Work work;
  const core::Error* wantError;  // nullptr: the group gets no error
  // In the order logged, each with its closing newline.
  std::vector<std::string> lines;
};
// GoogleTest finds this by its name and prints the case's name instead of the struct's raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

// Logged is already a testing::Test, so only the parameter interface is added to it.
class TaskEnd : public Logged, public testing::WithParamInterface<EndCase> {};

TEST_P(TaskEnd, IsLoggedAndHandedToTheGroup) {
  const EndCase& c = GetParam();
  // The field must come back in every expected line, which shows that the task logs through the
  // entry it was given.
  auto entry = log::Entry(log::StandardLogger()).WithField("service", "Fake");
  auto body = GoWithRecover(entry, "job", core::Context(), c.work);

  // Called directly, with no pool or thread, so all log lines are in the sink when it returns.
  core::Result<void> r = body(core::Context());

  if (c.wantError) {
    ASSERT_FALSE(r.has_value());
    // A canceled task is logged only at debug level, yet its error must still reach the group.
    EXPECT_TRUE(r.error().SameAs(*c.wantError)) << r.error().Message();
  } else {
    // The message after << is evaluated only when the check fails, so error() is not read from a
    // successful result.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }
  auto got = lines();
  // Stops the test on a different count, since the loop indexes both lists with the same i.
  ASSERT_EQ(got.size(), c.lines.size()) << testing::PrintToString(got);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // rfind with position 0 is a prefix test. For "TRACE throwFromDeepInside", substr(6) leaves
    // "throwFromDeepInside" to be found anywhere in the trace line.
    if (c.lines[i].rfind("TRACE ", 0) == 0) {
      // The frames depend on the build, so only the line's head, the function's name and the
      // closing field are checked.
      EXPECT_EQ(got[i].rfind("level=error msg=\"stacktrace: ", 0), 0u) << got[i];
      EXPECT_NE(got[i].find(c.lines[i].substr(6)), std::string::npos) << got[i];
      EXPECT_NE(got[i].find(" service=Fake\n"), std::string::npos) << got[i];
    } else {
      EXPECT_EQ(got[i], c.lines[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TaskEnd,
    testing::Values(
        EndCase{"NoError",
                [](const core::Context&) -> core::Result<void> { return {}; },
                nullptr,
                {"level=debug msg=\"starting job\" service=Fake\n",
                 "level=debug msg=\"job ended\" service=Fake\n"}},
        EndCase{"WrappedCancellation",
                [](const core::Context&) -> core::Result<void> {
                  return core::Fail(stoppedWhileReading());
                },
                &stoppedWhileReading(),
                {"level=debug msg=\"starting job\" service=Fake\n",
                 "level=debug msg=\"job canceled\" error=\"reading: context canceled\" "
                 "service=Fake\n"}},
        EndCase{"DeadlineIsNotACancellation",
                [](const core::Context&) -> core::Result<void> {
                  // A passed deadline also ends a context, but it counts as a failure: error level
                  // and "job failed".
                  return core::Fail(core::DeadlineExceeded());
                },
                &core::DeadlineExceeded(),
                {"level=debug msg=\"starting job\" service=Fake\n",
                 "level=error msg=\"job failed\" error=\"context deadline exceeded\" "
                 "service=Fake\n"}},
        EndCase{"Failure",
                [](const core::Context&) -> core::Result<void> { return core::Fail(noAgent()); },
                &noAgent(),
                {"level=debug msg=\"starting job\" service=Fake\n",
                 "level=error msg=\"job failed\" error=\"no agent\" service=Fake\n"}},
        EndCase{"CrashWithAnException",
                [](const core::Context&) -> core::Result<void> {
                  // The crash is logged in two lines, the panic and its trace, and then the task
                  // ends like a successful one, with "job ended" and no error.
                  throwFromDeepInside();
                  return {};
                },
                nullptr,
                {"level=debug msg=\"starting job\" service=Fake\n",
                 "level=error msg=\"panic in job\" panic=\"index out of range\" service=Fake\n",
                 "TRACE throwFromDeepInside", "level=debug msg=\"job ended\" service=Fake\n"}},
        EndCase{"CrashWithSomethingElse",
                [](const core::Context&) -> core::Result<void> {
                  throwSomethingOdd();
                  return {};
                },
                nullptr,
                {"level=debug msg=\"starting job\" service=Fake\n",
                 "level=error msg=\"panic in job\" panic=\"unknown exception\" service=Fake\n",
                 "TRACE throwSomethingOdd", "level=debug msg=\"job ended\" service=Fake\n"}}),
    [](const auto& info) { return info.param.name; });

// The work must get the context bound when the task was wrapped: "mine" is only in ctx, while the
// body is called with an empty context.
TEST_F(Logged, WorkRunsWithTheGivenContext) {
  const core::ContextKey<std::string> key{"probe"};
  core::Context ctx = core::WithValue(core::Context(), key, std::make_shared<std::string>("mine"));
  std::string seen;
  auto body = GoWithRecover(std::nullopt, "job", ctx, [&](const core::Context& c) {
    seen = *c.Value(key);
    return core::Result<void>();
  });
  EXPECT_TRUE(body(core::Context()).has_value());
  EXPECT_EQ(seen, "mine");
}

TEST_F(Logged, WithoutAnEntryTheAsyncModuleLoggerNamesTheTask) {
  auto body = GoWithRecover(std::nullopt, "context watcher", core::Context(),
                            [](const core::Context&) { return core::Result<void>(); });
  EXPECT_TRUE(body(core::Context()).has_value());
  // Without an entry the line names its origin itself, through the at, module and task fields.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "level=debug msg=\"starting context watcher\" at=\"GoWithRecover()\" "
                         "module=async task=\"context watcher\"\n",
                         "level=debug msg=\"context watcher ended\" at=\"GoWithRecover()\" "
                         "module=async task=\"context watcher\"\n"}));
}

TEST_F(Logged, CrashedTaskGivesItsGroupNoError) {
  // Declared before the group that refers to it, so it is destroyed after the group.
  core::ThreadPool pool;
  core::TaskGroup group(core::Context::Background(), pool);
  group.Go(GoWithRecover(std::nullopt, "crashing", group.Ctx(),
                         [](const core::Context&) -> core::Result<void> {
                           throwFromDeepInside();
                           return {};
                         }));
  group.Go(GoWithRecover(std::nullopt, "quiet", group.Ctx(),
                         [](const core::Context&) { return core::Result<void>(); }));
  // Had the crash been turned into an error, it would come out here. Waiting also ensures that
  // both tasks have finished logging before the sink is read.
  EXPECT_TRUE(group.Wait().has_value());
  // Two tasks may log at the same time, so the line is searched for in the whole text, not
  // expected at a fixed place.
  EXPECT_NE(sink->All().find("msg=\"panic in crashing\""), std::string::npos);
}

}  // namespace
}  // namespace tavrin::async
