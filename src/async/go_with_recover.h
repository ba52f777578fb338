// Crash-guarded tasks for a core::TaskGroup.
//
//   core::TaskGroup group(ctx);
//   group.Go(async::GoWithRecover(entry, "service Start", group.Ctx(),
//                                 [svc](const core::Context& c) { return svc->Start(c); }));
//
// A crash in the work (any exception that escapes it) is logged with its stack
// trace, reported to telemetry and turned into a normal end, so one broken
// task cannot take the process or its group down with it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "log/logger.h"

namespace tavrin::async {

// The work of one task; it is run with the context given to GoWithRecover.
using Work = std::function<core::Result<void>(const core::Context&)>;

// A task body that runs `work` with `ctx` and logs through `entry`: its
// start, and its end at debug level (no error, or a cancellation in the
// field "error") or at error level (any other error, in "error"). A crash is
// logged as "panic in <name>" with the field "panic", then "stacktrace: ...",
// reported as a crash in `ctx`, and ends the task without error. The body
// ignores the context its group hands it: `ctx` is normally that same context.
core::TaskGroup::Task GoWithRecover(log::Entry entry, std::string name, core::Context ctx,
                                    Work work);
// The same through logger's "async" module logger, with the task name in the
// field "task".
core::TaskGroup::Task GoWithRecover(log::Logger& logger, std::string name, core::Context ctx,
                                    Work work);

}  // namespace tavrin::async
