// The runner against scripted sub-services: what each run sends the page,
// what it returns, and the order of its last steps.
#include "service/tavrin_service.h"

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "service/errors.h"
#include "service/fakes.h"

namespace tavrin::service {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::FieldOf;
using test::RecordingApp;
using test::RunnerStory;
using test::Timeline;
using Act = FakeService::Act;
using Built = core::Result<std::shared_ptr<IService>>;
using Story = std::vector<std::string>;

// The runner's lines from the start of a run to "started", seen by every run.
const Story kUpToStarted = {
    "warning TavrinService.StartService() starting",
    "debug RunCtx.newCtx() creating new context",
    "event started",
    "debug TavrinService.mayEmit() sent event started",
    "warning TavrinService.StartService() started",
};
// The end of a run that was stopped: the stop removed the context, so the
// run's own removal finds the holder empty.
const Story kStoppedEnd = {
    "debug RunCtx.rmCtx() removing context",  // StopService
    "warning TavrinService.StartService() stopped",
    "event stopped",
    "debug TavrinService.mayEmit() sent event stopped",
    "debug RunCtx.rmCtx() removing context",
    "warning RunCtx.rmCtx() no cancel function",
    "note returned",
};

// Joins stories in the order given, so a whole run can be checked with one equality: kUpToStarted
// (5 lines) and kStoppedEnd (7) make an expected story of 12.
Story concat(std::initializer_list<Story> parts) {
  Story all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Each run is told apart by its update link; factory i builds plans[link][i].
struct Runner : testing::Test {
  // The stories hold debug lines, so the level has to be DEBUG_LEVEL. This body runs after the
  // member initializers, when the runner has already been made with the logger; the tests rely on
  // the output and level set here reaching it.
  Runner() {
    logger.SetOutputs({timeline});
    logger.SetLevel(log::Level::DEBUG_LEVEL);
  }

  // Adds factories 0 to count - 1. Each looks its plan up when it is called, not now, so Register
  // and Plan may come in either order as long as both precede the start. A link without a plan, or
  // a plan shorter than count, makes at() throw.
  void Register(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      runner->WithService(
          [this, i](const config::StaticConfigType&, const ServiceStartReq& req) -> Built {
            std::lock_guard lock(mu);
            // Counted before the lookup, so a factory planned to fail counts as well.
            ++factoryCalls;
            // Hands out a copy of the planned result: a second start with the same link gets the
            // same sub-service object or the same error again.
            return plans.at(req.UpdateLink).at(i);
          });
    }
  }
  void Plan(const std::string& link, std::vector<Built> built) {
    std::lock_guard lock(mu);
    plans[link] = std::move(built);
  }
  int FactoryCalls() {
    std::lock_guard lock(mu);
    return factoryCalls;
  }
  // Blocks the calling thread until the run is over. Tests call it directly where the start is to
  // be refused or to fail, and use Launch where a run has to stay up. The link serves purely as
  // the key into plans.
  core::Result<void> Start(const std::string& link, std::shared_ptr<AppHandle> app) {
    return runner->StartService(core::Context(), ServiceStartReq{.UpdateLink = link},
                                std::move(app));
  }
  // A start on a thread of its own, as the front service makes it; notes the
  // moment it returns.
  std::future<core::Result<void>> Launch(const std::string& link, std::shared_ptr<AppHandle> app) {
    // Link and app are captured by value because the task outlives this call. A future from
    // std::async waits in its destructor for its task, so a run that only a stop ends must be
    // stopped before its future goes away.
    return std::async(std::launch::async, [this, link, app] {
      auto r = Start(link, app);
      // Noted before the future becomes ready, so after get() the timeline is sure to contain
      // "returned".
      timeline->Note("returned");
      return r;
    });
  }
  // Does not wait for the run to end: a sub-service may still be holding it. Tests wait on the
  // run's future for that.
  void Stop() { runner->StopService(core::Context()); }

  // Shared with the logger and the recording apps, which puts log lines, page events and notes
  // into one order.
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  log::Logger logger;
  // Must stay below logger: members are initialized in declaration order and this initializer uses
  // it.
  std::shared_ptr<TavrinService> runner = *NewTavrinService(config::StaticConfigType{}, logger);
  // Guards plans and factoryCalls, which the test's thread and the launched starts both touch.
  std::mutex mu;
  std::map<std::string, std::vector<Built>> plans;
  int factoryCalls = 0;
};

// The ASSERT keeps error() from being called on a success, but it leaves just this helper; the
// calling test goes on.
void expectCanceled(const core::Result<void>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), core::Canceled())) << r.error().Message();
}

// Runs that only a stop ends, whatever their sub-services do.
struct UntilStopCase {
  // Becomes part of the generated test name, so it may hold only characters GoogleTest accepts
  // there: letters, digits and underscores.
  std::string name;
  // One sub-service per entry: acts[i] drives the fake named "Fake" + i, built by factory i.
  std::vector<Act> acts;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const UntilStopCase& c, std::ostream* os) {
  *os << c.name;
}

// Runner already derives from testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would add a second Test base.
class RunsUntilStopped : public Runner, public testing::WithParamInterface<UntilStopCase> {};

TEST_P(RunsUntilStopped, StartedAtOnceAndStoppedOnlyByStopService) {
  const auto& acts = GetParam().acts;
  std::vector<std::shared_ptr<FakeService>> fakes;
  std::vector<Built> built;
  for (std::size_t i = 0; i < acts.size(); ++i) {
    // The fakes are kept here as well as in the plan, so that they can be questioned after the run
    // is over.
    fakes.push_back(std::make_shared<FakeService>("Fake" + std::to_string(i), acts[i]));
    built.push_back(fakes.back());
  }
  Register(acts.size());
  Plan("run", built);
  auto app = std::make_shared<RecordingApp>(timeline);

  auto run = Launch("run", app);
  timeline->WaitFor({"msg=started"});
  // Everything that ends by itself has ended, as far as its task can tell.
  for (std::size_t i = 0; i < acts.size(); ++i) {
    fakes[i]->WaitStarted();
    // A waiting sub-service logs no end before the stop, so waiting for that line here would hang.
    if (acts[i] != Act::WaitForStop)
      timeline->WaitFor({"msg=\"service Start ended\"", "service=Fake" + std::to_string(i)});
  }
  // A zero wait merely polls: timeout means StartService has not returned although the early
  // sub-services are done.
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "the run ended by itself";
  EXPECT_EQ(app->Events(), Story{"started"});
  for (std::size_t i = 0; i < acts.size(); ++i) {
    // An early return or a crash in a neighbour must not cancel the context the waiting ones
    // share.
    if (acts[i] == Act::WaitForStop) {
      EXPECT_FALSE(fakes[i]->Ctx().Done()) << i;
    }
  }

  Stop();
  // get() returns after the run has, so the checks below see its complete story.
  expectCanceled(run.get());
  EXPECT_EQ(app->Events(), (Story{"started", "stopped"}));
  for (const auto& f : fakes) {
    EXPECT_EQ(f->Starts(), 1);
    EXPECT_TRUE(f->Ended());
  }
  // The same 12 lines for each shape, even with no sub-service: how a sub-service ends does not
  // show in the runner's own story.
  EXPECT_EQ(RunnerStory(*timeline), concat({kUpToStarted, kStoppedEnd}));

  for (std::size_t i = 0; i < acts.size(); ++i) {
    if (acts[i] != Act::Crash) continue;
    std::string service = "service=Fake" + std::to_string(i);
    auto panic = timeline->Matching({"msg=\"panic in service Start\"", service});
    ASSERT_EQ(panic.size(), 1u);
    EXPECT_EQ(FieldOf(panic[0], "level"), "error");
    EXPECT_EQ(FieldOf(panic[0], "panic"), "sub-service exploded");
    EXPECT_EQ(FieldOf(panic[0], "at"), "TavrinService.StartService()");
    // The closing quote is left out on purpose, since the trace text follows within the same
    // message.
    auto trace = timeline->Matching({"msg=\"stacktrace: ", service});
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_NE(trace[0].find("explodeInSubService"), std::string::npos) << trace[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RunsUntilStopped,
    testing::Values(UntilStopCase{"NoFactory", {}},
                    UntilStopCase{"AllReturnEarly", {Act::ReturnAtOnce, Act::ReturnAtOnce}},
                    UntilStopCase{"EarlyReturnBesideAWaitingOne",
                                  {Act::ReturnAtOnce, Act::WaitForStop}},
                    UntilStopCase{"CrashLeavesTheOthersRunning",
                                  {Act::WaitForStop, Act::Crash, Act::WaitForStop}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Runner, StartWhileARunExistsIsRefusedAndLeavesTheRunAlone) {
  auto running = std::make_shared<FakeService>("Running", Act::WaitForStop);
  Register(1);
  Plan("first", {running});
  Plan("second", {std::make_shared<FakeService>("Second", Act::WaitForStop)});
  auto first = std::make_shared<RecordingApp>(timeline);
  // Has no timeline, so an event wrongly sent to it would show in its own list and not in the
  // first run's story.
  auto second = std::make_shared<RecordingApp>();

  auto run = Launch("first", first);
  timeline->WaitFor({"msg=started"});
  // Called on this thread because a refusal returns at once.
  auto refused = Start("second", second);

  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "error creating service context: context already exists");
  EXPECT_TRUE(core::Is(refused.error(), ErrContextAlready()));
  EXPECT_TRUE(second->Events().empty());
  // The one call belongs to the first run.
  EXPECT_EQ(FactoryCalls(), 1) << "no factory is called for a refused start";
  EXPECT_FALSE(running->Ctx().Done());
  EXPECT_EQ(first->Events(), Story{"started"});

  Stop();
  expectCanceled(run.get());
  EXPECT_EQ(first->Events(), (Story{"started", "stopped"}));
  EXPECT_EQ(running->Starts(), 1);
  // The refused start adds two lines between the start and the end of the first run, 5 + 2 + 7 in
  // all. It adds no removal line, as it must not touch a context it did not create.
  EXPECT_EQ(RunnerStory(*timeline), concat({kUpToStarted,
                                            {"warning TavrinService.StartService() starting",
                                             "debug RunCtx.newCtx() creating new context"},
                                            kStoppedEnd}));
}

TEST_F(Runner, FailingSecondFactoryStartsNothingAndSendsError) {
  auto first = std::make_shared<FakeService>("First", Act::WaitForStop);
  core::Error noAgent = core::NewError("open tavrindns-ctl: connection refused");
  Register(2);
  // Factory 0 succeeds and factory 1 fails, so a sub-service already exists when the start is
  // given up; it must never be started.
  Plan("run", {first, core::Fail(noAgent)});
  auto app = std::make_shared<RecordingApp>(timeline);

  auto r = Start("run", app);
  timeline->Note("returned");

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "error creating service: open tavrindns-ctl: connection refused");
  EXPECT_TRUE(core::Is(r.error(), noAgent));
  EXPECT_EQ(first->Starts(), 0);
  // No "started" was sent, so no "stopped" follows either.
  EXPECT_EQ(app->Events(), Story{"error"});
  EXPECT_EQ(RunnerStory(*timeline), (Story{
                                        "warning TavrinService.StartService() starting",
                                        "debug RunCtx.newCtx() creating new context",
                                        "event error",
                                        "debug TavrinService.mayEmit() sent event error",
                                        "debug RunCtx.rmCtx() removing context",
                                        "note returned",
                                    }));
  // The holder was emptied: the next start gets past the run context again.
  auto again = Start("run", nullptr);
  ASSERT_FALSE(again.has_value());
  // Had the first attempt left its context behind, this would be the "context already exists"
  // refusal and not the factory's error.
  EXPECT_TRUE(core::Is(again.error(), noAgent)) << again.error().Message();
}

TEST_F(Runner, SubServiceFailureEndsTheRunWithItsError) {
  auto waiting = std::make_shared<FakeService>("Waiting", Act::WaitForStop);
  core::Error broken = core::NewError("bad status: 502 (502 Bad Gateway)");
  Register(2);
  Plan("run", {waiting, std::make_shared<FakeService>("Failing", Act::FailAtOnce, broken)});
  auto app = std::make_shared<RecordingApp>(timeline);

  auto r = Launch("run", app).get();

  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), broken)) << r.error().Message();
  // A failure, not a stop: the page hears "error" after "stopped".
  EXPECT_EQ(app->Events(), (Story{"started", "stopped", "error"}));
  // Nobody called Stop: the failure of its neighbour cancelled the shared context and so released
  // this one.
  EXPECT_TRUE(waiting->Ended());
  EXPECT_TRUE(waiting->Ctx().Done());
  // The run removes its own context: no stop came first.
  EXPECT_EQ(RunnerStory(*timeline),
            concat({kUpToStarted,
                    {"warning TavrinService.StartService() stopped", "event stopped",
                     "debug TavrinService.mayEmit() sent event stopped", "event error",
                     "debug TavrinService.mayEmit() sent event error",
                     "debug RunCtx.rmCtx() removing context", "note returned"}}));
  auto failed = timeline->Matching({"msg=\"service Start failed\""});
  // Exactly one: the waiting sub-service, ended by the cancellation, is not reported as failed.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(FieldOf(failed[0], "level"), "error");
  EXPECT_EQ(FieldOf(failed[0], "service"), "Failing");
  EXPECT_EQ(FieldOf(failed[0], "error"), broken.Message());
}

TEST_F(Runner, StopServiceTwiceOnlyLogsTheSecondTime) {
  auto app = std::make_shared<RecordingApp>(timeline);
  auto run = Launch("run", app);
  timeline->WaitFor({"msg=started"});
  Stop();
  Stop();
  expectCanceled(run.get());
  EXPECT_EQ(app->Events(), (Story{"started", "stopped"}));
  // Each removal logs under the holder's lock, so its lines stay together:
  // the first stop removes the context, the second stop and the run's own
  // removal find nothing, in either order.
  Story removals;
  for (const auto& line : RunnerStory(*timeline))
    if (line.find("RunCtx.rmCtx()") != std::string::npos) removals.push_back(line);
  // One line for the removal that finds the context, then two for each of the two that find
  // nothing: 1 + 2 + 2.
  EXPECT_EQ(
      removals,
      (Story{"debug RunCtx.rmCtx() removing context", "debug RunCtx.rmCtx() removing context",
             "warning RunCtx.rmCtx() no cancel function", "debug RunCtx.rmCtx() removing context",
             "warning RunCtx.rmCtx() no cancel function"}));
}

TEST_F(Runner, NewStartBeforeTheOldRunStoppedKeepsEachRunApart) {
  // Keeps its Start from returning after the stop until Release, which holds open the moment when
  // two runs exist side by side.
  auto old = std::make_shared<FakeService>("Old", Act::HoldAfterStop);
  auto fresh = std::make_shared<FakeService>("Fresh", Act::WaitForStop);
  Register(1);
  Plan("old", {old});
  Plan("fresh", {fresh});
  Plan("third", {std::make_shared<FakeService>("Third", Act::WaitForStop)});
  auto oldApp = std::make_shared<RecordingApp>();
  auto freshApp = std::make_shared<RecordingApp>();

  auto oldRun = Launch("old", oldApp);
  oldApp->WaitFor("started");
  Stop();
  // The old run is ending but holds its sub-service back: no "stopped" yet.
  auto freshRun = Launch("fresh", freshApp);
  // Reaching "started" shows that the stop emptied the holder at once, without waiting for the old
  // run to finish.
  freshApp->WaitFor("started");
  EXPECT_EQ(oldApp->Events(), Story{"started"});

  old->Release();
  expectCanceled(oldRun.get());
  EXPECT_EQ(oldApp->Events(), (Story{"started", "stopped"}));
  // The old run's end left the fresh run's context in place.
  EXPECT_FALSE(fresh->Ctx().Done());
  // The old run's own removal met a context that was not its own and left it, which is a different
  // case from the empty holder that logs "no cancel function".
  EXPECT_EQ(timeline->Matching({"msg=\"context of a later run left in place\""}).size(), 1u);
  EXPECT_TRUE(timeline->Matching({"msg=\"no cancel function\""}).empty());
  // The refusal proves the holder still has the fresh run's context after the old run's removal.
  auto third = Start("third", nullptr);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Message(), "error creating service context: context already exists");
  EXPECT_EQ(freshApp->Events(), Story{"started"});

  Stop();
  expectCanceled(freshRun.get());
  EXPECT_EQ(freshApp->Events(), (Story{"started", "stopped"}));
  EXPECT_EQ(old->Starts(), 1);
  EXPECT_EQ(fresh->Starts(), 1);
}

// Notes which context each of the runner's context-carrying lines had.
class ContextProbe final : public log::Hook {
 public:
  bool Wants(log::Level) const override { return true; }
  core::Result<void> Fire(const log::Record& record) override {
    std::string at;
    for (const auto& [key, value] : record.fields)
      if (key == "at") at = value.Text();
    // Other lines are skipped, so that seen holds just the ones whose context is under test.
    if (at != "TavrinService.mayEmit()" && at != "RunCtx.newCtx()" && at != "RunCtx.rmCtx()")
      return {};
    std::shared_ptr<std::string> tag;
    // A record without a context, or a context without the tag, is noted as "none" and so fails
    // the comparison.
    if (record.context) tag = record.context->Value(kTag);
    // Lines come from the run's thread and from the thread that stops it.
    std::lock_guard lock(mu);
    seen.push_back(at + " " + std::string(record.message) + ": " + (tag ? *tag : "none"));
    return {};
  }
  static inline const core::ContextKey<std::string> kTag{"test tag"};
  std::mutex mu;
  Story seen;
};

TEST_F(Runner, WithoutAnAppEachEventIsAWarningAndLinesCarryTheGivenContext) {
  auto probe = std::make_shared<ContextProbe>();
  logger.AddHook(probe);
  // Different tags for start and stop tell whose context a line was logged with.
  core::Context startCtx =
      core::WithValue(core::Context(), ContextProbe::kTag, std::make_shared<std::string>("start"));
  core::Context stopCtx =
      core::WithValue(core::Context(), ContextProbe::kTag, std::make_shared<std::string>("stop"));

  // Launch would pass an empty context and an app, so this start is made by hand with the same
  // closing note.
  auto run = std::async(std::launch::async, [&] {
    auto r = runner->StartService(startCtx, ServiceStartReq{}, nullptr);
    timeline->Note("returned");
    return r;
  });
  timeline->WaitFor({"msg=started"});
  runner->StopService(stopCtx);
  expectCanceled(run.get());

  // Each "no app" warning stands where a run with an app has an event line and its "sent event"
  // line, giving 10 lines instead of 12.
  EXPECT_EQ(
      RunnerStory(*timeline),
      (Story{"warning TavrinService.StartService() starting",
             "debug RunCtx.newCtx() creating new context", "warning TavrinService.mayEmit() no app",
             "warning TavrinService.StartService() started",
             "debug RunCtx.rmCtx() removing context",
             "warning TavrinService.StartService() stopped",
             "warning TavrinService.mayEmit() no app", "debug RunCtx.rmCtx() removing context",
             "warning RunCtx.rmCtx() no cancel function", "note returned"}));
  std::lock_guard lock(probe->mu);
  // The removal made by StopService carries the stopper's context; the run's own later removal
  // carries the one given to StartService.
  EXPECT_EQ(
      probe->seen,
      (Story{"RunCtx.newCtx() creating new context: start", "TavrinService.mayEmit() no app: start",
             "RunCtx.rmCtx() removing context: stop", "TavrinService.mayEmit() no app: start",
             "RunCtx.rmCtx() removing context: start",
             "RunCtx.rmCtx() no cancel function: start"}));
}

}  // namespace
}  // namespace tavrin::service
