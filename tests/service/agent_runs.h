// A fixture for runs end to end without a window: the runner with the
// application's two sub-services, in the application's order, against the
// stand-in agent (DEVAGENT_BINARY) and the stand-in service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "service/fakes.h"
#include "service/link_updater_service.h"
#include "service/tavrin_service.h"
#include "service/vex_ctl_service.h"
#include "support/child_process.h"
#include "support/dev_service.h"
#include "support/env.h"
#include "support/http_options.h"
#include "support/process_stats.h"
#include "support/temp_dir.h"

namespace tavrin::service::test {

struct AgentRuns : testing::Test {
  AgentRuns() {
    Capture();
    Rebuild(std::chrono::milliseconds(100));
  }

  // Where the client dials the agent: a socket in the runtime folder on
  // Linux, the agent's named pipe on Windows.
  std::string AgentAddress() const {
#ifdef _WIN32
    return R"(\\.\pipe\tavrindns-ctl)";
#else
    return dir.Join("tavrindns-ctl");
#endif
  }

  // A new runner, registered as the application does.
  void Rebuild(std::chrono::nanoseconds interval) {
    config::StaticConfigType cfg = config::GetStaticConfig();
    cfg.LinkUpdateInterval = interval;
    runner = world.Runner(cfg);
    runner
        ->WithService(
            NewLinkUpdater(Remote(), StringHttpGet(tavrin::test::BuildHttpOptions()), world.logger))
        .WithService(NewVexCtlService(Remote(), world.logger));
  }
  // The remote configuration as the application reads it, fetched once from
  // the stand-in service.
  RemoteConfigSource Remote() {
    return [this](const core::Context& ctx) { return remote.RemoteCfg(ctx); };
  }
  // Log lines from now on go to a fresh timeline.
  void Capture() {
    timeline = std::make_shared<Timeline>();
    world.logger.SetOutputs({timeline});
    world.logger.SetLevel(log::Level::DEBUG_LEVEL);
  }

  void StartAgent(std::vector<std::string> options = {}) {
    options.insert(options.begin(), DEVAGENT_BINARY);
    agent = std::make_unique<tavrin::test::ChildProcess>(
        options, std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir.Path()}});
    ASSERT_TRUE(agent->WaitForOutput("listening ", std::chrono::seconds(10))) << agent->Output();
  }

  // One run on a task of its own, as the page's call runs.
  struct Run {
    std::shared_ptr<RecordingApp> app;
    std::future<core::Result<void>> result;
  };
  Run Start(ServiceStartReq req = {}) {
    auto app = std::make_shared<RecordingApp>(timeline);
    auto result = std::async(std::launch::async, [this, req, app] {
      // As the front service starts it: from a context that carries the hub.
      return runner->StartService(world.telemetry.Root(), req, app);
    });
    return {app, std::move(result)};
  }
  void Stop() {
    runner->StopService(world.telemetry.Root());
  }
  core::Result<void> Outcome(Run& run) {
    if (run.result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      Stop();
    }
    return run.result.get();
  }

  // Made first, ended last: what the rest logs to.
  World world;
  tavrin::test::TempDir dir;
  // The client and the agent find the socket there (Linux).
  tavrin::test::ScopedEnv runtimeDir{"XDG_RUNTIME_DIR", dir.Path().c_str()};
  tavrin::test::DevService service;
  // After the service it fetches from, before what reads it.
  config::RemoteConfig remote{config::DefaultRemoteFetch(tavrin::test::BuildHttpOptions()),
                              world.logger};
  std::shared_ptr<Timeline> timeline;
  std::unique_ptr<tavrin::test::ChildProcess> agent;
  std::shared_ptr<TavrinService> runner;
};

}  // namespace tavrin::service::test
