// The holder of the one run context: at most one run holds it at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "log/logger.h"

namespace tavrin::service {

class RunCtx {
 public:
  // Its lines go to logger.
  explicit RunCtx(log::Logger& logger) : logger_(logger) {}

  // What newCtx hands the run that made the context: the context itself and
  // a ticket that tells it apart from the context of a later run.
  struct Lease {
    core::Context ctx;
    std::uint64_t run = 0;
  };

  // Creates a cancellable child of parent and holds it. Fails with
  // ErrContextAlready() and changes nothing when a context is held.
  core::Result<Lease> newCtx(const core::Context& parent);

  // Cancels and clears whatever is held; logs "no cancel function" when
  // nothing is. `logCtx` is only carried by the log lines.
  void rmCtx(const core::Context& logCtx);
  // The end-of-run removal: as above when the holder is empty or holds this
  // lease's context, but a later run's context is left in place.
  void rmCtx(const core::Context& logCtx, const Lease& own);

 private:
  void remove(const core::Context& logCtx, std::optional<std::uint64_t> onlyRun);

  log::Logger& logger_;
  // Held for the whole of newCtx and rmCtx, the cancel call included, so the
  // cancel action must not call back into the holder.
  std::mutex mu;
  std::optional<core::Context> ctx;
  core::CancelFunc cancelFn;
  std::uint64_t run = 0;      // the holding run's ticket; 0 when empty
  std::uint64_t lastRun = 0;  // the last ticket given out
};

}  // namespace tavrin::service
