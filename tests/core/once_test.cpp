#include "core/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/latch.h"

namespace tavrin::core {
namespace {

using namespace std::chrono_literals;

TEST(OnceValue, ManyCallersAtOnceShareOneMadeValue) {
  OnceValue<std::string> once;
  EXPECT_FALSE(once.Ready());
  EXPECT_EQ(once.TryGet(), nullptr);

  constexpr int kThreads = 16;
  std::atomic<int> makes{0};
  std::vector<const std::string*> got(kThreads, nullptr);
  test::Latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = &once.Get([&, i] {
          makes.fetch_add(1);
          // A slow make leaves the others time to arrive while it runs.
          std::this_thread::sleep_for(10ms);
          return "made by " + std::to_string(i);
        });
      });
    }
  }
  EXPECT_EQ(makes.load(), 1);
  ASSERT_NE(got[0], nullptr);
  EXPECT_TRUE(got[0]->starts_with("made by ")) << *got[0];
  for (const std::string* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_TRUE(once.Ready());
  EXPECT_EQ(once.TryGet(), got[0]);
}

TEST(OnceValue, CallerArrivingDuringTheMakeWaitsForIt) {
  OnceValue<int> once;
  test::Latch makerStarted(1);
  test::Latch release(1);
  std::atomic<bool> released{false};

  std::jthread first([&] {
    EXPECT_EQ(once.Get([&] {
      makerStarted.count_down();
      release.wait();
      return 42;
    }),
              42);
  });
  makerStarted.wait();
  EXPECT_FALSE(once.Ready());
  EXPECT_EQ(once.TryGet(), nullptr);

  std::atomic<bool> secondMade{false};
  std::atomic<bool> returnedBeforeRelease{false};
  std::atomic<int> secondGot{0};
  std::jthread second([&] {
    secondGot = once.Get([&] {
      secondMade = true;
      return 7;
    });
    returnedBeforeRelease = !released.load();
  });
  // Gives the second caller time to block; the checks hold however the
  // threads run.
  std::this_thread::sleep_for(50ms);
  released = true;
  release.count_down();
  first.join();
  second.join();

  EXPECT_FALSE(returnedBeforeRelease);
  EXPECT_FALSE(secondMade);
  EXPECT_EQ(secondGot.load(), 42);
  ASSERT_NE(once.TryGet(), nullptr);
  EXPECT_EQ(*once.TryGet(), 42);
}

}  // namespace
}  // namespace tavrin::core
