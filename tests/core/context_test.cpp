#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/latch.h"

namespace tavrin::core {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Bound for waits that must end "promptly"; only a broken context reaches it.
constexpr auto kGenerous = 30s;

const ContextKey<std::string> kNameKey{"name"};
const ContextKey<std::string> kOtherNameKey{"other name"};
const ContextKey<int> kNumberKey{"number"};

void ExpectEndedWith(const Context& ctx, const Error& why) {
  ASSERT_TRUE(ctx.Done());
  std::optional<Error> err = ctx.Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->SameAs(why)) << err->Message();
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_EQ(bg.Value(kNameKey), nullptr);
  // A default-made context is Background too.
  EXPECT_FALSE(Context().Done());
}

TEST(ContextCancel, EndsTheContextAndEverythingBelowButNotAbove) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithCancel(parent);
  auto [sibling, cancelSibling] = WithCancel(parent);
  auto [child, cancelChild] = WithCancel(ctx);
  // A grandchild below a value context, which is not cancellable itself.
  auto [grandchild, cancelGrandchild] =
      WithCancel(WithValue(child, kNumberKey, std::make_shared<int>(1)));

  for (const Context* c : {&parent, &ctx, &sibling, &child, &grandchild}) {
    EXPECT_FALSE(c->Done());
  }
  cancel();

  for (const Context* c : {&ctx, &child, &grandchild}) {
    ExpectEndedWith(*c, Canceled());
    EXPECT_EQ(c->Err()->Message(), "context canceled");
  }
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancelParent();
  ExpectEndedWith(sibling, Canceled());
}

TEST(ContextCancel, ChildOfEndedParentEndsAtOnceWithTheParentsReason) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  cancelParent();
  auto [child, cancelChild] = WithCancel(parent);
  ExpectEndedWith(child, Canceled());
  // Its own long deadline does not turn that into a deadline error.
  auto [timed, cancelTimed] = WithTimeout(parent, 1h);
  ExpectEndedWith(timed, Canceled());

  auto [expired, cancelExpired] = WithTimeout(Context::Background(), 0s);
  auto [late, cancelLate] = WithCancel(expired);
  ExpectEndedWith(late, DeadlineExceeded());
}

TEST(ContextCancel, FirstReasonStays) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 0s);
  ExpectEndedWith(ctx, DeadlineExceeded());
  cancel();
  cancel();
  ExpectEndedWith(ctx, DeadlineExceeded());

  auto [other, cancelOther] = WithCancel(Context::Background());
  cancelOther();
  cancelOther();
  ExpectEndedWith(other, Canceled());

  // An empty CancelFunc does nothing.
  CancelFunc none;
  EXPECT_FALSE(none);
  none();
}

TEST(ContextDeadline, EndsWithDeadlineExceededNotBeforeIt) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  auto [child, cancelChild] = WithCancel(ctx);

  ASSERT_TRUE(ctx.WaitFor(kGenerous));
  EXPECT_GE(Clock::now(), *ctx.Deadline());
  ExpectEndedWith(ctx, DeadlineExceeded());
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  // The child ends on the deadline thread just after its parent.
  ASSERT_TRUE(child.WaitFor(kGenerous));
  ExpectEndedWith(child, DeadlineExceeded());
}

TEST(ContextDeadline, LaterChildDeadlineInheritsTheParents) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 30ms);
  Clock::time_point parentDeadline = *parent.Deadline();
  auto [child, cancelChild] = WithDeadline(parent, parentDeadline + 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), parentDeadline);

  ASSERT_TRUE(child.WaitFor(kGenerous));
  ExpectEndedWith(child, DeadlineExceeded());
  ExpectEndedWith(parent, DeadlineExceeded());
}

TEST(ContextDeadline, EarlierChildDeadlineEndsOnlyTheChild) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 1h);
  auto [child, cancelChild] = WithTimeout(parent, 10ms);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_LT(*child.Deadline(), *parent.Deadline());

  ASSERT_TRUE(child.WaitFor(kGenerous));
  ExpectEndedWith(child, DeadlineExceeded());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextDeadline, ZeroOrPastTimeoutIsDoneAtOnce) {
  for (std::chrono::nanoseconds timeout : {0ns, -1ns, std::chrono::nanoseconds(-1h)}) {
    SCOPED_TRACE(timeout.count());
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    ExpectEndedWith(ctx, DeadlineExceeded());
  }
  auto [past, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  ExpectEndedWith(past, DeadlineExceeded());
}

TEST(ContextDeadline, HugeDurationsMeanNoLimit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GT(*ctx.Deadline(), Clock::now() + 24h * 365 * 100);

  test::Latch waiting(1);
  std::jthread canceller([&, &cancel = cancel] {
    waiting.wait();
    cancel();
  });
  waiting.count_down();
  EXPECT_TRUE(ctx.WaitFor(std::chrono::nanoseconds::max()));
  ExpectEndedWith(ctx, Canceled());
}

// The deadline thread sleeps until the earliest deadline; that context may be
// cancelled and forgotten meanwhile, and later deadlines must still fire.
TEST(ContextDeadline, FiresAfterTheEarliestDeadlineWasCancelled) {
  for (int i = 0; i < 20; ++i) {
    auto [early, cancelEarly] = WithTimeout(Context::Background(), 1h);
    // Lets the deadline thread settle on `early`; not a check.
    EXPECT_FALSE(early.WaitFor(2ms));
    cancelEarly();
    auto [later, cancelLater] = WithTimeout(Context::Background(), 2ms);
    ASSERT_TRUE(later.WaitFor(kGenerous));
    ExpectEndedWith(later, DeadlineExceeded());
  }
}

TEST(ContextValue, FoundThroughChildrenAndShadowedByNearerOnes) {
  Context outer =
      WithValue(Context::Background(), kNameKey, std::make_shared<std::string>("outer"));
  auto [cancellable, cancel] = WithCancel(outer);
  Context withNumber = WithValue(cancellable, kNumberKey, std::make_shared<int>(7));
  Context inner = WithValue(withNumber, kNameKey, std::make_shared<std::string>("inner"));

  ASSERT_NE(withNumber.Value(kNameKey), nullptr);
  EXPECT_EQ(*withNumber.Value(kNameKey), "outer");
  ASSERT_NE(inner.Value(kNameKey), nullptr);
  EXPECT_EQ(*inner.Value(kNameKey), "inner");
  ASSERT_NE(inner.Value(kNumberKey), nullptr);
  EXPECT_EQ(*inner.Value(kNumberKey), 7);

  // Nothing leaks upwards, and a key of the same type is still another key.
  EXPECT_EQ(*outer.Value(kNameKey), "outer");
  EXPECT_EQ(outer.Value(kNumberKey), nullptr);
  EXPECT_EQ(inner.Value(kOtherNameKey), nullptr);
}

TEST(ContextValue, EndsWithItsCancellableParent) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
  Context valued = WithValue(ctx, kNumberKey, std::make_shared<int>(3));
  EXPECT_EQ(valued.Deadline(), ctx.Deadline());
  EXPECT_FALSE(valued.WaitFor(1ms));

  test::Latch started(1);
  bool ended = false;
  std::jthread waiter([&, valued = valued] {
    started.count_down();
    ended = valued.WaitFor(kGenerous);
  });
  started.wait();
  cancel();
  waiter.join();
  EXPECT_TRUE(ended);
  ExpectEndedWith(valued, Canceled());
}

TEST(ContextWait, FalseOnTimeout) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  EXPECT_FALSE(ctx.WaitUntil(Clock::now() + 5ms));
  EXPECT_FALSE(ctx.WaitFor(-1s));
  EXPECT_FALSE(ctx.Done());
  cancel();
  // Once ended, any wait returns true, even one with no time left.
  EXPECT_TRUE(ctx.WaitFor(0s));
  EXPECT_TRUE(ctx.WaitUntil(Clock::now() - 1s));
}

TEST(ContextWait, EveryWaitEndsWhenCancelledFromAnotherThread) {
  const std::vector<std::pair<const char*, std::function<bool(const Context&)>>> waits = {
      {"Wait",
       [](const Context& c) {
         c.Wait();
         return true;
       }},
      {"WaitFor", [](const Context& c) { return c.WaitFor(kGenerous); }},
      {"WaitUntil", [](const Context& c) { return c.WaitUntil(Clock::now() + kGenerous); }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    test::Latch waiting(1);
    std::jthread canceller([&, &cancel = cancel] {
      waiting.wait();
      cancel();
    });
    waiting.count_down();
    EXPECT_TRUE(wait(ctx));
    ExpectEndedWith(ctx, Canceled());
  }
}

TEST(ContextAfterFunc, RunsOnceOnTheEndingThreadAfterTheEnd) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  bool doneWhenRun = false;
  std::thread::id ranOn;
  AfterFunc(ctx, [&, ctx = ctx] {
    ++runs;
    doneWhenRun = ctx.Done();
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 0);

  std::thread::id endedOn;
  std::thread([&, &cancel = cancel] {
    endedOn = std::this_thread::get_id();
    cancel();
    cancel();
  }).join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(doneWhenRun);
  EXPECT_EQ(ranOn, endedOn);
}

TEST(ContextAfterFunc, RunsAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int runs = 0;
  std::thread::id ranOn;
  AfterFuncHandle handle = AfterFunc(ctx, [&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(handle.Stop());
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextAfterFunc, StopBeforeTheEndPreventsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int stopped = 0;
  int kept = 0;
  AfterFuncHandle stop = AfterFunc(ctx, [&] { ++stopped; });
  AfterFunc(ctx, [&] { ++kept; });
  EXPECT_TRUE(stop.Stop());
  EXPECT_FALSE(stop.Stop());
  cancel();
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(kept, 1);
}

TEST(ContextAfterFunc, StopAfterItRanReturnsFalse) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  AfterFuncHandle handle = AfterFunc(ctx, [&] { ++runs; });
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(handle.Stop());

  // Background never ends: nothing to stop, nothing runs.
  AfterFuncHandle never = AfterFunc(Context::Background(), [&] { ++runs; });
  EXPECT_FALSE(never.Stop());
  EXPECT_EQ(runs, 1);
}

TEST(ContextAfterFunc, StopWorksAfterTheValueContextItWasMadeOnIsGone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  AfterFuncHandle handle;
  {
    Context valued = WithValue(ctx, kNumberKey, std::make_shared<int>(1));
    handle = AfterFunc(valued, [&] { ++runs; });
  }
  EXPECT_TRUE(handle.Stop());
  cancel();
  EXPECT_EQ(runs, 0);
}

TEST(ContextAfterFunc, StopMayReleaseTheLastHandleOfAChild) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  AfterFuncHandle handle;
  {
    // The callback owns the only handle to a child of ctx; dropping it
    // unregisters that child from ctx, from inside Stop().
    auto [child, cancelChild] = WithCancel(ctx);
    handle = AfterFunc(ctx, [cancelChild = cancelChild] { cancelChild(); });
  }
  EXPECT_TRUE(handle.Stop());
  cancel();
  EXPECT_TRUE(ctx.Done());
}

// What a context holds must go when its last handle does, while its parent
// lives on: neither the parent, the deadline timer nor a stopped or finished
// callback may keep it.
TEST(ContextLifetime, DroppedContextsAndCallbacksAreReleased) {
  struct Marker {};
  const ContextKey<Marker> markerKey{"marker"};
  auto [parent, cancelParent] = WithCancel(Context::Background());

  std::vector<std::weak_ptr<Marker>> held;
  for (int i = 0; i < 200; ++i) {
    auto marker = std::make_shared<Marker>();
    held.push_back(marker);
    auto [child, cancelChild] = WithCancel(WithValue(parent, markerKey, marker));
    auto [timed, cancelTimed] = WithTimeout(child, 1h);
    auto [grandchild, cancelGrandchild] = WithCancel(timed);
    AfterFuncHandle stopped = AfterFunc(grandchild, [marker] {});
    ASSERT_TRUE(stopped.Stop());
    if (i % 2 == 0) {
      // Ended ones are dropped too, with their finished callbacks.
      AfterFunc(timed, [marker] {});
      cancelChild();
    }
  }
  EXPECT_FALSE(parent.Done());
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(held[i].expired()) << "context " << i << " is still held";
  }
}

TEST(ContextConcurrency, CancelFromManyThreadsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(ctx);
  std::atomic<int> runs{0};
  AfterFunc(child, [&] { runs.fetch_add(1); });

  constexpr int kThreads = 8;
  test::Latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i, &cancel = cancel, &cancelChild = cancelChild] {
        start.arrive_and_wait();
        // Whoever ended it, a context is done once its cancel returns. Its
        // children may still be ending on the thread that won.
        if (i % 2 == 0) {
          cancel();
          EXPECT_TRUE(ctx.Done());
        } else {
          cancelChild();
          EXPECT_TRUE(child.Done());
        }
      });
    }
  }
  EXPECT_EQ(runs.load(), 1);
  ExpectEndedWith(child, Canceled());
  ExpectEndedWith(ctx, Canceled());
}

// Children made, dropped and ended on other threads while the parent ends:
// each one made must end, whichever side wins.
TEST(ContextConcurrency, ChildrenMadeWhileTheParentEnds) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancelParent] = WithCancel(Context::Background());
    constexpr int kMakers = 3;
    test::Latch busy(kMakers);
    std::vector<std::vector<Context>> kept(kMakers);
    {
      std::vector<std::jthread> makers;
      for (int m = 0; m < kMakers; ++m) {
        makers.emplace_back([&, m] {
          for (int i = 0;; ++i) {
            bool ended = parent.Done();
            auto [child, cancelChild] = WithCancel(parent);
            if (i % 3 == 0) {
              kept[m].push_back(child);
            } else if (i % 3 == 1) {
              cancelChild();
            }
            if (i == 20) busy.count_down();
            if (ended) break;
          }
        });
      }
      busy.wait();
      cancelParent();
    }
    for (const auto& list : kept) {
      ASSERT_FALSE(list.empty());
      for (const Context& c : list) ExpectEndedWith(c, Canceled());
    }
  }
}

}  // namespace
}  // namespace tavrin::core
