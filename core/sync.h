// A mutex and a condition variable for the paths where threads hand work to
// each other (the thread pool, task groups, contexts, the control channel and
// its pipe transport), and a reader/writer lock.
//
//   core::Mutex mu;
//   core::CondVar cv;
//   std::unique_lock lock(mu);
//   cv.wait(lock, [&] { return ready; });
//
// On POSIX they are std::mutex and std::condition_variable. On Windows this
// compiler's std::condition_variable is winpthreads', which sleeps on a kernel
// semaphore: every hand-over is a system call each way (under Wine, a
// round trip to its server, over a hundred microseconds). These are a slim
// reader/writer lock and a condition variable of the system's own, which wait
// in the process and own nothing to free.
//
// core::SharedMutex is std::shared_mutex on POSIX. On Windows that one does
// not give back what it took: this compiler's library (GCC 12, winpthreads)
// initialises it statically and never destroys it, and winpthreads makes two
// semaphores for it on first use, so every one destroyed leaks two handles.
// Code built for Windows uses this one (the same slim reader/writer lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#ifndef _WIN32
#include <shared_mutex>
#endif

namespace tavrin::core {

#ifdef _WIN32
class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  friend class CondVar;
  void* lock_ = nullptr;  // an SRWLOCK, one pointer, zero when free
};

// Taken only exclusively: the same lock.
using Mutex = SharedMutex;

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one();
  void notify_all();

  void wait(std::unique_lock<Mutex>& lock);
  template <class Pred>
  void wait(std::unique_lock<Mutex>& lock, Pred pred) {
    while (!pred()) wait(lock);
  }

  template <class Clock, class Duration>
  std::cv_status wait_until(std::unique_lock<Mutex>& lock,
                            const std::chrono::time_point<Clock, Duration>& until) {
    const auto now = Clock::now();
    if (now >= until) return std::cv_status::timeout;
    // Whole milliseconds, rounded up, so that a wait never ends early and
    // spins; the caller's clock decides whether the time has come.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    waitMs(lock, left.count());
    return Clock::now() >= until ? std::cv_status::timeout : std::cv_status::no_timeout;
  }
  template <class Clock, class Duration, class Pred>
  bool wait_until(std::unique_lock<Mutex>& lock,
                  const std::chrono::time_point<Clock, Duration>& until, Pred pred) {
    while (!pred()) {
      if (wait_until(lock, until) == std::cv_status::timeout) return pred();
    }
    return true;
  }

  template <class Rep, class Period>
  std::cv_status wait_for(std::unique_lock<Mutex>& lock,
                          const std::chrono::duration<Rep, Period>& d) {
    return wait_until(lock, std::chrono::steady_clock::now() + d);
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& d,
                Pred pred) {
    return wait_until(lock, std::chrono::steady_clock::now() + d, std::move(pred));
  }

 private:
  // Sleeps at most ms (-1: no limit), or less: a spurious wake is allowed.
  void waitMs(std::unique_lock<Mutex>& lock, long long ms);
  void* cv_ = nullptr;  // a CONDITION_VARIABLE, one pointer, zero when new
};

#else
using Mutex = std::mutex;
using CondVar = std::condition_variable;
using SharedMutex = std::shared_mutex;
#endif

}  // namespace tavrin::core
