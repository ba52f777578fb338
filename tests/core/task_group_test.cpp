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

TEST(TaskGroup, FirstErrorWinsAndEndsTheGroupContext) {
  Error first = NewError("first failure");
  Error second = NewError("second failure");
  TaskGroup group(Context::Background());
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

TEST(TaskGroup, SuccessReturnsOkAndStillEndsTheContext) {
  TaskGroup group(Context::Background());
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

TEST(TaskGroup, ParentCancellationReachesTasks) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  TaskGroup group(parent);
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

TEST(TaskGroup, ErrorDoesNotReachTheParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  TaskGroup group(parent);
  group.Go([](const Context&) -> Result<void> { return Fail("boom"); });
  EXPECT_FALSE(group.Wait().has_value());
  EXPECT_FALSE(parent.Done());
}

TEST(TaskGroup, WaitJoinsTasksStartedByTasks) {
  Error nested = NewError("nested failure");
  std::atomic<bool> nestedFinished{false};
  TaskGroup group(Context::Background());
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

TEST(TaskGroup, DestructorJoinsTasks) {
  std::atomic<bool> finished{false};
  test::Latch release(1);
  {
    TaskGroup group(Context::Background());
    group.Go([&](const Context&) -> Result<void> {
      release.wait();
      finished = true;
      return {};
    });
    release.count_down();
  }
  EXPECT_TRUE(finished);
}

TEST(TaskGroup, DestructorWithoutWaitEndsTasksThatRunUntilCanceled) {
  std::atomic<bool> sawCancel{false};
  {
    TaskGroup group(Context::Background());
    group.Go([&](const Context& ctx) -> Result<void> {
      ctx.Wait();
      sawCancel = Is(*ctx.Err(), Canceled());
      return {};
    });
    // Left without Wait(), as an early return would.
  }
  EXPECT_TRUE(sawCancel);
}

}  // namespace
}  // namespace tavrin::core
