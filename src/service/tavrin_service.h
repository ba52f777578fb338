// The service runner: one protection run at a time, built afresh from the
// registered sub-service factories on every start.
//
//   auto runner = *service::NewTavrinService(config::GetStaticConfig(), logger);
//   runner->WithService(NewLinkUpdater(remote)).WithService(NewVexCtlService(remote));
//   auto r = runner->StartService(ctx, req, app);  // blocks for the whole run
//   runner->StopService(ctx);                       // from any other thread
//   // r: the cancellation after a stop, or the first sub-service error
//
// The page hears "started" once every task of the run is launched and
// "stopped" once they have all ended. The runs' tasks reuse the threads of the
// runner's own pool, so a start does not wait for new threads; destroying the
// runner waits for whatever is still ending.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/thread_pool.h"
#include "log/logger.h"
#include "service/app_handle.h"
#include "service/page_api.h"
#include "service/run_ctx.h"
#include "service/types.h"

namespace tavrin::service {

class TavrinService {
 public:
  // Its lines, and its tasks', go to logger.
  TavrinService(config::StaticConfigType cfg, log::Logger& logger);

  // Appends a factory; factories are built and launched in this order. Done
  // before the first start.
  TavrinService& WithService(ServiceFactoryType factory);

  // Runs one whole run and returns when it has ended: the cancellation after
  // StopService, else the first error of a sub-service. Fails at once with
  // "error creating service context: context already exists" while another
  // run holds the run context, and with "error creating service: <cause>"
  // when a factory fails (the page then hears "error"). `app` may be null.
  core::Result<void> StartService(const core::Context& ctx, ServiceStartReq req,
                                  std::shared_ptr<AppHandle> app);

  // Ends the current run, if any, without waiting for its tasks.
  void StopService(const core::Context& ctx);

  // Where a run's tasks run; sub-services may start tasks of their own on it.
  core::ThreadPool& Pool() { return pool_; }

 private:
  void mayEmit(const core::Context& ctx, const std::shared_ptr<AppHandle>& app,
               page_api::EventToPage event);

  const config::StaticConfigType staticCfg;
  log::Logger& logger_;
  std::vector<ServiceFactoryType> serviceFactory;
  RunCtx Ctx;
  std::mutex mu;  // guards serviceFactory
  // Last: it goes first, waiting for tasks that may still use the rest.
  core::ThreadPool pool_;
};

// Never fails; the result leaves room for runners that can.
core::Result<std::shared_ptr<TavrinService>> NewTavrinService(config::StaticConfigType cfg,
                                                              log::Logger& logger);

}  // namespace tavrin::service
