#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/latch.h"

namespace tavrin::core {
namespace {

using namespace std::chrono_literals;

// Bound for waits that must end "promptly"; only a broken group reaches it.
constexpr auto kGenerous = 30s;

class TaskGroupTest : public ::testing::Test {
 protected:
  ThreadPool pool;
};

TEST_F(TaskGroupTest, FirstErrorWinsAndEndsTheGroupContext) {
  Error first = NewError("first failure");
  Error second = NewError("second failure");
  TaskGroup group(Context::Background(), pool);
  std::atomic<bool> secondSawCanceled{false};

  // This one can only fail after the group context ended, so after `first`.
  group.Go([&](const Context& ctx) -> Result<void> {
    if (!ctx.WaitFor(kGenerous)) return {};
    secondSawCanceled = Is(*ctx.Err(), Canceled());
    return Fail(second);
  });
  group.Go([&](const Context&) -> Result<void> { return Fail(first); });

  Result<void> r = group.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(first)) << r.error().Message();
  EXPECT_TRUE(secondSawCanceled);
  EXPECT_TRUE(group.Ctx().Done());
}

TEST_F(TaskGroupTest, SuccessReturnsOkAndStillEndsTheContext) {
  TaskGroup group(Context::Background(), pool);
  std::atomic<int> ranAlive{0};
  for (int i = 0; i < 4; ++i) {
    group.Go([&](const Context& ctx) -> Result<void> {
      if (!ctx.Done()) ranAlive.fetch_add(1);
      return {};
    });
  }
  Result<void> r = group.Wait();
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(ranAlive.load(), 4);
  ASSERT_TRUE(group.Ctx().Err().has_value());
  EXPECT_TRUE(Is(*group.Ctx().Err(), Canceled()));
  // Waiting again changes nothing.
  EXPECT_TRUE(group.Wait().has_value());
}

TEST_F(TaskGroupTest, ParentCancellationReachesTasks) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  TaskGroup group(parent, pool);
  test::Latch running(2);
  for (int i = 0; i < 2; ++i) {
    group.Go([&](const Context& ctx) -> Result<void> {
      running.count_down();
      if (!ctx.WaitFor(kGenerous)) return Fail("the group context did not end");
      return Fail(Wrap("serve", *ctx.Err()));
    });
  }
  running.wait();
  EXPECT_FALSE(group.Ctx().Done());
  cancelParent();

  Result<void> r = group.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "serve: context canceled");
  EXPECT_TRUE(Is(r.error(), Canceled()));
}

TEST_F(TaskGroupTest, ErrorDoesNotReachTheParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  TaskGroup group(parent, pool);
  group.Go([](const Context&) -> Result<void> { return Fail("boom"); });
  EXPECT_FALSE(group.Wait().has_value());
  EXPECT_FALSE(parent.Done());
}

TEST_F(TaskGroupTest, WaitJoinsTasksStartedByTasks) {
  Error nested = NewError("nested failure");
  std::atomic<bool> nestedFinished{false};
  TaskGroup group(Context::Background(), pool);
  group.Go([&](const Context&) -> Result<void> {
    // Gives Wait() time to start joining, where the nested task is most likely
    // to be missed; the checks hold however the threads run.
    std::this_thread::sleep_for(50ms);
    group.Go([&](const Context&) -> Result<void> {
      std::this_thread::sleep_for(50ms);
      nestedFinished = true;
      return Fail(nested);
    });
    return {};
  });
  Result<void> r = group.Wait();
  EXPECT_TRUE(nestedFinished);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(nested));
}

TEST_F(TaskGroupTest, DestructorJoinsTasks) {
  std::atomic<bool> finished{false};
  test::Latch release(1);
  {
    TaskGroup group(Context::Background(), pool);
    group.Go([&](const Context&) -> Result<void> {
      release.wait();
      finished = true;
      return {};
    });
    release.count_down();
  }
  EXPECT_TRUE(finished);
}

TEST_F(TaskGroupTest, DestructorWithoutWaitEndsTasksThatRunUntilCanceled) {
  std::atomic<bool> sawCancel{false};
  {
    TaskGroup group(Context::Background(), pool);
    group.Go([&](const Context& ctx) -> Result<void> {
      ctx.Wait();
      sawCancel = Is(*ctx.Err(), Canceled());
      return {};
    });
    // Left without Wait(), as an early return would.
  }
  EXPECT_TRUE(sawCancel);
}

// The tasks of one group after another reuse the threads the first one
// started; a task that never ends keeps nothing else from starting.
TEST_F(TaskGroupTest, LaterGroupsReuseThreadsAndABlockedTaskStarvesNoOne) {
  for (int round = 0; round < 5; ++round) {
    TaskGroup group(Context::Background(), pool);
    for (int i = 0; i < 3; ++i) group.Go([](const Context&) -> Result<void> { return {}; });
    EXPECT_TRUE(group.Wait().has_value());
    // A thread is back in the pool a moment after its task has ended.
    for (auto until = std::chrono::steady_clock::now() + kGenerous;
         pool.Idle() < pool.Threads() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(pool.Threads(), 3u);

  TaskGroup longRun(Context::Background(), pool);
  longRun.Go([](const Context& ctx) -> Result<void> {
    ctx.Wait();
    return {};
  });
  TaskGroup beside(Context::Background(), pool);
  test::Latch ran(3);
  for (int i = 0; i < 3; ++i) {
    beside.Go([&](const Context&) -> Result<void> {
      ran.arrive_and_wait();  // all three at once, beside the long one
      return {};
    });
  }
  EXPECT_TRUE(beside.Wait().has_value());
  EXPECT_FALSE(longRun.Ctx().Done());
}

// A task the caller runs itself is one of the group: it runs on the calling
// thread, its failure ends the others, and Run returns only once every task
// has ended, with the first error; a failure elsewhere ends it in turn.
TEST_F(TaskGroupTest, RunTakesATaskOnTheCallingThreadAsOneOfTheGroup) {
  {
    TaskGroup group(Context::Background(), pool);
    std::atomic<bool> otherEnded{false};
    group.Go([&](const Context& ctx) -> Result<void> {
      bool ended = ctx.WaitFor(kGenerous);
      otherEnded = true;
      return ended ? Fail(*ctx.Err()) : Result<void>{};
    });
    const auto caller = std::this_thread::get_id();
    Error mine = NewError("the caller's task failed");
    Result<void> r = group.Run([&](const Context&) -> Result<void> {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      return Fail(mine);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().SameAs(mine)) << r.error().Message();
    EXPECT_TRUE(otherEnded) << "Run returned before the group's other task ended";
  }
  {
    TaskGroup group(Context::Background(), pool);
    Error theirs = NewError("a pooled task failed");
    group.Go([&](const Context&) -> Result<void> { return Fail(theirs); });
    Result<void> r = group.Run([](const Context& ctx) -> Result<void> {
      // Runs until the group ends: the other task's failure must end it.
      if (!ctx.WaitFor(kGenerous)) return Fail("the group never ended");
      return {};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().SameAs(theirs)) << r.error().Message();
  }
}

TEST(TaskGroupClosedPool, ATaskThePoolRefusesFailsTheGroup) {
  ThreadPool pool;
  pool.Close();
  TaskGroup group(Context::Background(), pool);
  bool ran = false;
  group.Go([&](const Context&) -> Result<void> {
    ran = true;
    return {};
  });
  Result<void> r = group.Wait();
  EXPECT_FALSE(ran);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "task not started: its thread pool is closed");
}

}  // namespace
}  // namespace tavrin::core
