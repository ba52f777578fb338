// A reader/writer lock that gives back everything it took when destroyed.
// std::shared_mutex does not on Windows: this compiler's library (GCC 12,
// winpthreads) initialises its lock statically and never destroys it, and
// winpthreads makes two semaphores for it on first use, so every one
// destroyed leaks two handles. Code built for Windows uses this one instead
// (a slim reader/writer lock there, which owns nothing to free).
#pragma once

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
  void* lock_ = nullptr;  // an SRWLOCK, which is one pointer, zero when free
};
#else
using SharedMutex = std::shared_mutex;
#endif

}  // namespace tavrin::core
