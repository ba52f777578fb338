#include "core/thread_pool.h"

#include <algorithm>
#include <utility>

namespace tavrin::core {

ThreadPool::ThreadPool(std::size_t keepIdle) : keepIdle_(keepIdle) {}

ThreadPool::~ThreadPool() {
  Close();
}

bool ThreadPool::Go(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ended = takeEnded();
    if (!idle_.empty()) {
      Worker* worker = idle_.back();
      idle_.pop_back();
      worker->task = std::move(task);
      worker->wake.notify_one();
    } else {
      Worker& worker = workers_.emplace_back();
      worker.task = std::move(task);
      try {
        worker.thread = std::thread([this, &worker] { loop(worker); });
      } catch (...) {
        workers_.pop_back();
        throw;
      }
    }
  }
  // Those have left their loops: joining them takes no time.
  for (std::thread& t : ended) t.join();
  return true;
}

void ThreadPool::loop(Worker& worker) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> task = std::move(worker.task);
    worker.task = nullptr;
    lock.unlock();
    task();
    // What the task holds goes now, not when the next task replaces it.
    task = nullptr;
    lock.lock();
    if (closed_ || idle_.size() >= keepIdle_) break;
    idle_.push_back(&worker);
    worker.wake.wait(lock, [&] { return worker.task != nullptr || closed_; });
    if (worker.task == nullptr) break;  // closed while waiting
  }
  worker.ended = true;
}

std::vector<std::thread> ThreadPool::takeEnded() {
  std::vector<std::thread> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended) {
      ended.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

void ThreadPool::Close() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Worker* worker : idle_) worker->wake.notify_one();
    idle_.clear();
    // Spliced, not moved: a busy worker still reaches its node, and marks it
    // ended under mu_, until it is joined below.
    all.splice(all.end(), workers_);
  }
  for (Worker& worker : all) worker.thread.join();
}

std::size_t ThreadPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.ended; }));
}

std::size_t ThreadPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace tavrin::core
