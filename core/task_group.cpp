#include "core/task_group.h"

namespace tavrin::core {

TaskGroup::TaskGroup(const Context& parent) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

// A group left without Wait() (an early return, an exception) must not hang on
// tasks that run until their context ends: end it first, then join.
TaskGroup::~TaskGroup() {
  cancel_();
  (void)Wait();
}

void TaskGroup::Go(Task task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Result<void> r = task(ctx_);
    if (r) return;
    std::lock_guard inner(mu_);
    if (!firstErr_) {
      firstErr_ = r.error();
      cancel_();
    }
  });
}

Result<void> TaskGroup::Wait() {
  // Until none is left: a running task may start more.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  cancel_();
  std::lock_guard lock(mu_);
  if (firstErr_) return Fail(*firstErr_);
  return {};
}

}  // namespace tavrin::core
