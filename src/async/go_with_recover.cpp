#include "async/go_with_recover.h"

#include <cxxabi.h>

#include <exception>
#include <utility>

#include "core/stacktrace.h"
#include "log/log.h"
#include "telemetry/telemetry.h"

namespace tavrin::async {

namespace {

void recover(const log::Entry& logger, const std::string& name, const core::Context& ctx,
             const std::exception_ptr& crash) {
  // Taken before anything else runs here: a later throw on this thread, even
  // a caught one, would replace the record of where the crash came from.
  std::string trace = core::CaughtStackTrace();
  std::string value = core::DescribeFailure(crash);
  logger.WithField("panic", value).Errorf("panic in {}", name);
  logger.Errorf("stacktrace: {}", trace);
  telemetry::ReportCrash(ctx, value);
}

}  // namespace

core::TaskGroup::Task GoWithRecover(log::Logger& logger, std::string name, core::Context ctx,
                                    Work work) {
  log::Entry entry = log::GetLogger(logger, "async", "GoWithRecover").WithField("task", name);
  return GoWithRecover(std::move(entry), std::move(name), std::move(ctx), std::move(work));
}

core::TaskGroup::Task GoWithRecover(log::Entry logger, std::string name, core::Context ctx,
                                    Work work) {
  return [logger = std::move(logger), name = std::move(name), ctx = std::move(ctx),
          work = std::move(work)](const core::Context&) -> core::Result<void> {
    logger.Debugf("starting {}", name);
    core::Result<void> result;
    try {
      result = work(ctx);
    } catch (abi::__forced_unwind&) {
      // Thread cancellation unwinds through here and must go on unwinding.
      throw;
    } catch (...) {
      recover(logger, name, ctx, std::current_exception());
      result = {};
    }
    if (result) {
      logger.Debugf("{} ended", name);
    } else if (core::Is(result.error(), core::Canceled())) {
      logger.WithError(result.error()).Debugf("{} canceled", name);
    } else {
      logger.WithError(result.error()).Errorf("{} failed", name);
    }
    return result;
  };
}

}  // namespace tavrin::async
