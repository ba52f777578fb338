#include "service/tavrin_service.h"

#include <utility>

#include "async/go_with_recover.h"
#include "core/on_exit.h"
#include "core/task_group.h"
#include "log/log.h"
#include "telemetry/telemetry.h"

namespace tavrin::service {

using core::OnExit;

TavrinService::TavrinService(config::StaticConfigType cfg, log::Logger& logger)
    : staticCfg(std::move(cfg)), logger_(logger), Ctx(logger) {}

core::Result<std::shared_ptr<TavrinService>> NewTavrinService(config::StaticConfigType cfg,
                                                              log::Logger& logger) {
  return std::make_shared<TavrinService>(std::move(cfg), logger);
}

TavrinService& TavrinService::WithService(ServiceFactoryType factory) {
  std::lock_guard lock(mu);
  serviceFactory.push_back(std::move(factory));
  return *this;
}

core::Result<void> TavrinService::StartService(const core::Context& ctx, ServiceStartReq req,
                                               std::shared_ptr<AppHandle> app) {
  // Declared first, so the transaction finishes last: after the run context is removed.
  auto [tx, startCtx] = telemetry::CreateSentryTransaction(ctx, "start", "tavrn.svc.start");
  log::Entry logger = log::GetLogger(logger_, "service", "TavrinService.StartService");
  logger.Warn("starting");

  auto lease = Ctx.newCtx(startCtx);
  if (!lease) return core::Fail(core::Wrap("error creating service context", lease.error()));
  // Only this run's own context: after a stop, a later run may hold the holder.
  OnExit removeRunCtx([&, &startCtx = startCtx] { Ctx.rmCtx(startCtx, *lease); });

  std::vector<ServiceFactoryType> factories;
  {
    // Registration is over before the first start; the copy costs little and
    // keeps a late registration from racing with a start.
    std::lock_guard lock(mu);
    factories = serviceFactory;
  }
  std::vector<std::shared_ptr<IService>> services;
  for (const auto& factory : factories) {
    auto built = factory(staticCfg, req);
    if (!built) {
      // The page would otherwise wait for a "started" that never comes.
      mayEmit(startCtx, app, page_api::kError);
      return core::Fail(core::Wrap("error creating service", built.error()));
    }
    services.push_back(std::move(*built));
  }

  core::TaskGroup group(lease->ctx, pool_);
  auto startOf = [&](const std::shared_ptr<IService>& svc) {
    return async::GoWithRecover(logger.WithField("service", svc->Name()), "service Start",
                                group.Ctx(),
                                [svc](const core::Context& c) { return svc->Start(c); });
  };
  // The last sub-service (the control service, which a start waits on) runs
  // on this thread, which would otherwise only wait: one hand-over fewer.
  for (std::size_t i = 0; i + 1 < services.size(); ++i) group.Go(startOf(services[i]));
  // Keeps the run alive until it is stopped, even when every sub-service has
  // returned early.
  group.Go(async::GoWithRecover(logger.WithField("service", "context"), "context watcher",
                                group.Ctx(), [](const core::Context& c) -> core::Result<void> {
                                  c.Wait();
                                  return core::Fail(*c.Err());
                                }));

  mayEmit(group.Ctx(), app, page_api::kStarted);
  logger.Warn("started");
  core::Result<void> result = services.empty() ? group.Wait() : group.Run(startOf(services.back()));
  // The page hears "stopped" before the holder is free for its next start;
  // the scope's end then removes the run context and finishes the transaction.
  logger.Warn("stopped");
  mayEmit(group.Ctx(), app, page_api::kStopped);
  // A run that ended on its own failed (the agent went away or refused): the
  // page hears it as it hears a start that could not begin.
  if (!result && !core::Is(result.error(), core::Canceled()))
    mayEmit(group.Ctx(), app, page_api::kError);
  return result;
}

void TavrinService::StopService(const core::Context& ctx) {
  auto [tx, stopCtx] = telemetry::CreateSentryTransaction(ctx, "stop", "tavrn.svc.stop");
  Ctx.rmCtx(stopCtx);
}

void TavrinService::mayEmit(const core::Context& ctx, const std::shared_ptr<AppHandle>& app,
                            page_api::EventToPage event) {
  log::Entry logger = log::GetLogger(logger_, "service", "TavrinService.mayEmit").WithContext(ctx);
  if (!app) {
    logger.Warn("no app");
    return;
  }
  app->EmitEvent(std::string(event.name));
  logger.Debugf("sent event {}", event.name);
}

}  // namespace tavrin::service
