#include "core/task_group.h"

#include <utility>

namespace tavrin::core {

TaskGroup::TaskGroup(const Context& parent, ThreadPool& pool) : pool_(pool) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

// A group left without Wait() (an early return, an exception) must not hang on
// tasks that run until their context ends: end it first, then wait.
TaskGroup::~TaskGroup() {
  cancel_();
  (void)Wait();
}

void TaskGroup::Go(Task task) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  bool started = pool_.Go([this, task = std::move(task)]() mutable {
    Result<void> r = task(ctx_);
    // What the task holds goes before Wait() can return.
    task = nullptr;
    finish(r);
  });
  if (!started) finish(Fail("task not started: its thread pool is closed"));
}

void TaskGroup::finish(const Result<void>& result) {
  // The last touch of the group: once running_ is 0, Wait() may return and
  // the group be gone.
  std::lock_guard lock(mu_);
  if (!result && !firstErr_) {
    firstErr_ = result.error();
    cancel_();
  }
  if (--running_ == 0) ended_.notify_all();
}

Result<void> TaskGroup::Run(Task task) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  Result<void> r = task(ctx_);
  task = nullptr;
  finish(r);
  return Wait();
}

Result<void> TaskGroup::Wait() {
  {
    std::unique_lock lock(mu_);
    // Until none is left: a running task may start more.
    ended_.wait(lock, [&] { return running_ == 0; });
  }
  cancel_();
  std::lock_guard lock(mu_);
  if (firstErr_) return Fail(*firstErr_);
  return {};
}

}  // namespace tavrin::core
