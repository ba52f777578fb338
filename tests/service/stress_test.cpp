// Many threads starting and stopping one runner at random: every run stays
// whole, one run at a time holds the run context, and nothing is left behind.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "service/errors.h"
#include "service/fakes.h"
#include "service/tavrin_service.h"

namespace tavrin::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Built = core::Result<std::shared_ptr<IService>>;

constexpr int kThreads = 4;
constexpr auto kDuration = 2s;

class Discard final : public log::Writer {
 public:
  core::Result<void> Write(std::string_view) override { return {}; }
};

const core::Error& factoryFailure() {
  static const core::Error e = core::NewError("agent is not running");
  return e;
}
const core::Error& serviceFailure() {
  static const core::Error e = core::NewError("sub-service failed");
  return e;
}

// The sub-services' view of the runs: each run context seen by a running
// sub-service, and how many sub-services are alive or running.
struct World {
  std::mutex mu;
  std::condition_variable changed;
  // Run id -> the context its sub-services run under.
  std::map<std::string, core::Context> live;
  std::map<std::string, int> running;
  int overlaps = 0;
  int exited = 0;
  std::uint64_t started = 0;
  std::uint64_t stopped = 0;
  std::atomic<int> objects{0};

  // A sub-service of `run` begins. A run's tasks may begin late, after a stop
  // has already ended its context; only two live contexts at one instant
  // mean two runs held the run context together. Contexts never come back to
  // life, so both read alive means both were alive at the first read.
  void enter(const std::string& run, const core::Context& ctx) {
    std::lock_guard lock(mu);
    for (const auto& [other, otherCtx] : live)
      if (other != run && !otherCtx.Done() && !ctx.Done()) ++overlaps;
    live.insert_or_assign(run, ctx);
    ++running[run];
  }
  void leave(const std::string& run) {
    std::lock_guard lock(mu);
    if (--running[run] == 0) {
      running.erase(run);
      live.erase(run);
    }
  }
};

// Script letters, one per factory: w waits for the stop, r returns at once,
// f fails at once, x is a failing factory.
class StressService final : public IService {
 public:
  StressService(World& world, std::string run, char act)
      : world_(world), run_(std::move(run)), act_(act) {
    ++world_.objects;
  }
  ~StressService() override { --world_.objects; }
  std::string Name() const override { return "StressService"; }
  core::Result<void> Start(const core::Context& ctx) override {
    world_.enter(run_, ctx);
    if (act_ == 'w') ctx.Wait();
    world_.leave(run_);
    if (act_ == 'f') return core::Fail(serviceFailure());
    return {};
  }

 private:
  World& world_;
  std::string run_;
  char act_;
};

class CountingApp final : public AppHandle {
 public:
  explicit CountingApp(World& world) : world_(world) {}
  void EmitEvent(const std::string& name) override {
    {
      std::lock_guard lock(world_.mu);
      if (name == "started") ++world_.started;
      if (name == "stopped") ++world_.stopped;
    }
    world_.changed.notify_all();
    events.push_back(name);  // only the run's own thread sends its events
  }
  void OnShutdown(std::function<void()>) override {}
  bool SessionEnding() const override { return false; }
  void Quit() override {}
  std::vector<std::string> events;

 private:
  World& world_;
};

std::string randomScript(std::mt19937& rng) {
  std::string script;
  for (int i = 0; i < 2; ++i) {
    int roll = static_cast<int>(rng() % 100);
    if (i == 1 && roll < 10) {
      script += 'x';
    } else if (roll < 20) {
      script += 'r';
    } else if (roll < 30) {
      script += 'f';
    } else {
      script += 'w';
    }
  }
  return script;
}

TEST(RunnerStress, RandomStartsAndStopsKeepEveryRunWhole) {
  log::Logger logger;
  logger.SetOutputs({std::make_shared<Discard>()});
  logger.SetLevel(log::Level::WARNING_LEVEL);
  World world;
  auto runner = *NewTavrinService(config::StaticConfigType{}, logger);
  for (std::size_t i = 0; i < 2; ++i) {
    runner->WithService(
        [&world, i](const config::StaticConfigType&, const ServiceStartReq& req) -> Built {
          char act = req.UpdateLink[i];
          if (act == 'x') return core::Fail(factoryFailure());
          return std::make_shared<StressService>(world, req.UpdateLink, act);
        });
  }

  const auto deadline = Clock::now() + kDuration;
  std::atomic<int> runs{0}, refused{0}, failedToBuild{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int n = 0; Clock::now() < deadline; ++n) {
        if (rng() % 2 == 0) {
          runner->StopService(core::Context());
          continue;
        }
        std::string script = randomScript(rng);
        std::string run = script + "#" + std::to_string(t) + "-" + std::to_string(n);
        auto app = std::make_shared<CountingApp>(world);
        auto r = runner->StartService(core::Context(), ServiceStartReq{.UpdateLink = run}, app);
        if (!r && core::Is(r.error(), ErrContextAlready())) {
          ++refused;
          EXPECT_EQ(r.error().Message(), "error creating service context: context already exists");
          EXPECT_TRUE(app->events.empty()) << run;
        } else if (!r && core::Is(r.error(), factoryFailure())) {
          ++failedToBuild;
          EXPECT_EQ(script[1], 'x') << run;
          EXPECT_EQ(app->events, std::vector<std::string>{"error"}) << run;
        } else {
          ++runs;
          if (r) {
            ADD_FAILURE() << run << " ended without the cancellation or an error";
            continue;
          }
          bool canceled = core::Is(r.error(), core::Canceled());
          bool failed = core::Is(r.error(), serviceFailure());
          EXPECT_TRUE(canceled || (failed && script.find('f') != std::string::npos))
              << run << ": " << r.error().Message();
          // A run that failed tells the page so after its end.
          using Story = std::vector<std::string>;
          const Story want =
              canceled ? Story{"started", "stopped"} : Story{"started", "stopped", "error"};
          EXPECT_EQ(app->events, want) << run;
        }
      }
      {
        std::lock_guard lock(world.mu);
        ++world.exited;
      }
      world.changed.notify_all();
    });
  }

  // Past the deadline a thread may still sit in a run: stop again whenever a
  // run has started since the last stop, until every thread is out.
  {
    std::unique_lock lock(world.mu);
    while (world.exited < kThreads) {
      std::uint64_t seen = world.started;
      if (Clock::now() >= deadline) {
        lock.unlock();
        runner->StopService(core::Context());
        lock.lock();
        world.changed.wait(lock, [&] { return world.exited == kThreads || world.started != seen; });
      } else {
        world.changed.wait_until(lock, deadline, [&] { return world.exited == kThreads; });
      }
    }
  }
  for (auto& t : threads) t.join();

  std::lock_guard lock(world.mu);
  EXPECT_GT(runs.load(), 0);
  EXPECT_EQ(world.started, static_cast<std::uint64_t>(runs.load()));
  EXPECT_EQ(world.stopped, world.started);
  EXPECT_EQ(world.overlaps, 0) << "two runs' contexts were alive at once";
  EXPECT_TRUE(world.running.empty()) << "a sub-service is still running";
  EXPECT_EQ(world.objects.load(), 0) << "sub-services outlived their runs";
  RecordProperty("runs", runs.load());
  RecordProperty("refused", refused.load());
  RecordProperty("failedToBuild", failedToBuild.load());
}

}  // namespace
}  // namespace tavrin::service
