#include "core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "support/latch.h"

namespace tavrin::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 30s;

// Polls until pred holds; false after kGenerous (only a broken pool gets there).
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kGenerous;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadPool, TasksOneAfterAnotherRunOnTheSameThread) {
  ThreadPool pool;
  std::set<std::thread::id> seen;
  for (int i = 0; i < 20; ++i) {
    test::Latch done(1);
    ASSERT_TRUE(pool.Go([&] {
      seen.insert(std::this_thread::get_id());
      done.count_down();
    }));
    done.wait();
    ASSERT_TRUE(eventually([&] { return pool.Idle() == 1; }));
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(pool.Threads(), 1u);
}

// A task that stays until it is told (as a whole protection run does) keeps
// no other task waiting: the pool grows instead.
TEST(ThreadPool, BusyThreadsMakeThePoolGrow) {
  test::Latch release(1);
  test::Latch together(4);
  ThreadPool pool;  // ends first, while the latches its tasks use are there
  ASSERT_TRUE(pool.Go([&] { release.wait(); }));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Go([&] { together.arrive_and_wait(); }));
  together.wait();
  EXPECT_EQ(pool.Threads(), 5u);
  release.count_down();
}

TEST(ThreadPool, KeepsNoMoreIdleThreadsThanAsked) {
  test::Latch together(5);
  ThreadPool pool(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Go([&] { together.arrive_and_wait(); }));
  together.wait();
  EXPECT_TRUE(eventually([&] { return pool.Threads() == 2 && pool.Idle() == 2; }))
      << pool.Threads() << " threads, " << pool.Idle() << " idle";
}

TEST(ThreadPool, WhatATaskHoldsGoesWhenItEnds) {
  ThreadPool pool;
  test::Latch dropped(1);
  struct Token {
    explicit Token(test::Latch& l) : dropped(l) {}
    ~Token() { dropped.count_down(); }
    test::Latch& dropped;
  };
  auto token = std::make_shared<Token>(dropped);
  ASSERT_TRUE(pool.Go([token] {}));
  token.reset();
  // No other task comes to replace it: the capture must go by itself.
  dropped.wait();
}

TEST(ThreadPool, CloseWaitsForRunningTasksAndRefusesNewOnes) {
  ThreadPool pool;
  std::atomic<bool> finished{false};
  test::Latch started(1);
  ASSERT_TRUE(pool.Go([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  ASSERT_TRUE(pool.Go([] {}));  // an idle thread as well, or a second busy one
  started.wait();
  pool.Close();
  EXPECT_TRUE(finished);
  EXPECT_EQ(pool.Threads(), 0u);
  bool ran = false;
  EXPECT_FALSE(pool.Go([&] { ran = true; }));
  EXPECT_FALSE(ran);
  pool.Close();  // again: nothing left to do
}

}  // namespace
}  // namespace tavrin::core
