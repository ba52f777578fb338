// A group of tasks on a thread pool that share one context.
//
// The first task to fail records its error and ends the group context, so the
// others can stop; Wait() waits for them all and returns that first error.
//
//   core::TaskGroup group(ctx, pool);
//   group.Go([](const core::Context& c) -> core::Result<void> { return Serve(c); });
//   core::Result<void> r = group.Wait();
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "core/context.h"
#include "core/sync.h"
#include "core/thread_pool.h"

namespace tavrin::core {

class TaskGroup {
 public:
  using Task = std::function<Result<void>(const Context&)>;

  // The tasks run on pool, which must outlive the group.
  TaskGroup(const Context& parent, ThreadPool& pool);
  // Ends the group context and waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group context: ends at the first failure, at Wait(), or with the parent.
  const Context& Ctx() const { return ctx_; }

  // Starts task on the pool. Not to be called after Wait(). A closed pool
  // (the program is ending) runs nothing: the task counts as failed.
  void Go(Task task);

  // Runs task on the calling thread as one of the group (its failure ends
  // the group as any task's does), then waits as Wait() does: a caller that
  // would only wait does the work of one task, saving a hand-over.
  Result<void> Run(Task task);

  // Waits for every task, ends the group context and returns the first error.
  Result<void> Wait();

 private:
  void finish(const Result<void>& result);

  ThreadPool& pool_;
  Context ctx_;
  CancelFunc cancel_;
  core::Mutex mu_;
  core::CondVar ended_;
  std::size_t running_ = 0;
  std::optional<Error> firstErr_;
};

}  // namespace tavrin::core
