// std::latch's interface on a mutex and a condition variable. GCC 12's
// library without a futex (mingw-w64) reads the count before taking its lock
// in wait() and can miss the last count_down; the suites that run under Wine
// use this instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tavrin::test {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Named as std::latch's members, so it reads the same in the tests.
  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard lock(mu_);
    count_ -= n;
    if (count_ <= 0) zero_.notify_all();
  }
  void wait() const {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ <= 0; });
  }
  void arrive_and_wait(std::ptrdiff_t n = 1) {
    count_down(n);
    wait();
  }
  bool try_wait() const {
    std::lock_guard lock(mu_);
    return count_ <= 0;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable zero_;
  std::ptrdiff_t count_;
};

}  // namespace tavrin::test
