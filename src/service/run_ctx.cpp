/*
 * Guards the single run context with a mutex and numbers each one, so that a run cleaning up late
 * can tell its own context from a successor's.
 */
#include "service/run_ctx.h"

#include "log/log.h"
#include "service/errors.h"

namespace tavrin::service {

core::Result<RunCtx::Lease> RunCtx::newCtx(const core::Context& parent) {
  std::lock_guard lock(mu);
  log::GetLogger(logger_, "service", "RunCtx.newCtx")
      .WithContext(parent)
      .Debug("creating new context");
  if (ctx || cancelFn) return core::Fail(ErrContextAlready());
  std::tie(ctx, cancelFn) = core::WithCancel(parent);
  run = ++lastRun;
  // The lease holds its own copy of the context, so the run can go on using it after remove has
  // cleared the holder.
  return Lease{*ctx, run};
}

void RunCtx::rmCtx(const core::Context& logCtx) {
  remove(logCtx, std::nullopt);
}

void RunCtx::rmCtx(const core::Context& logCtx, const Lease& own) {
  remove(logCtx, own.run);
}

void RunCtx::remove(const core::Context& logCtx, std::optional<std::uint64_t> onlyRun) {
  std::lock_guard lock(mu);
  log::Entry logger = log::GetLogger(logger_, "service", "RunCtx.rmCtx").WithContext(logCtx);
  logger.Debug("removing context");
  // Example: run 1 is stopped (run = 0) and run 2 starts (run = 2); run 1's late removal asks for
  // 1 and leaves 2 alone. With no later start, run is still 0 and the removal goes on, finding
  // nothing to cancel.
  if (onlyRun && run != 0 && run != *onlyRun) {
    // A stop emptied the holder and a later start filled it again: that
    // context belongs to the later run.
    logger.Debug("context of a later run left in place");
    return;
  }
  if (cancelFn) {
    cancelFn();
  } else {
    logger.Warn("no cancel function");
  }
  ctx.reset();
  cancelFn = {};
  run = 0;
}

}  // namespace tavrin::service
