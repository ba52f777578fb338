// A group of tasks on their own threads that share one context.
//
// The first task to fail records its error and ends the group context, so the
// others can stop; Wait() joins them all and returns that first error.
//
//   core::TaskGroup group(ctx);
//   group.Go([](const core::Context& c) -> core::Result<void> { return Serve(c); });
//   core::Result<void> r = group.Wait();
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/context.h"

namespace tavrin::core {

class TaskGroup {
 public:
  using Task = std::function<Result<void>(const Context&)>;

  explicit TaskGroup(const Context& parent);
  // Ends the group context and waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group context: ends at the first failure, at Wait(), or with the parent.
  const Context& Ctx() const { return ctx_; }

  // Starts task on a thread of its own. Not to be called after Wait().
  void Go(Task task);

  // Joins every task, ends the group context and returns the first error.
  Result<void> Wait();

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::optional<Error> firstErr_;
  std::vector<std::thread> threads_;
};

}  // namespace tavrin::core
