// Threads kept for reuse by the tasks of one owner.
//
//   core::ThreadPool pool;
//   pool.Go([] { Serve(); });  // on an idle thread, or a new one
//   pool.Close();              // waits for every task and joins every thread
//
// A task never waits for a thread: when every thread is busy (one may be in a
// call that lasts a whole run) the pool starts another. A thread that ends its
// task waits for the next one without waking; beyond `keepIdle` waiting
// threads it ends instead. Starting a thread is the cost saved: under Wine it
// takes about a millisecond.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sync.h"

namespace tavrin::core {

class ThreadPool {
 public:
  static constexpr std::size_t kDefaultKeepIdle = 8;

  explicit ThreadPool(std::size_t keepIdle = kDefaultKeepIdle);
  // Close().
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs task on a thread of the pool; false, without running it, once the
  // pool is closed. The task must not throw. What it captures is destroyed on
  // its thread before that thread takes another task.
  bool Go(std::function<void()> task);

  // Refuses new tasks, waits for the running ones and joins every thread.
  // Not from one of the pool's own tasks, which would wait for itself.
  void Close();

  // Threads alive now, busy or waiting; of those, the ones waiting.
  std::size_t Threads() const;
  std::size_t Idle() const;

 private:
  struct Worker {
    std::thread thread;
    core::CondVar wake;
    std::function<void()> task;  // the next task, handed over under mu_
    bool ended = false;          // left its loop: only the join is left
  };

  void loop(Worker& worker);
  // Takes the threads of workers that have ended, to be joined without mu_.
  std::vector<std::thread> takeEnded();

  const std::size_t keepIdle_;
  mutable core::Mutex mu_;
  std::list<Worker> workers_;  // a list: a worker's address stays put
  std::vector<Worker*> idle_;  // waiting for a task; the last to wait goes first
  bool closed_ = false;
};

}  // namespace tavrin::core
