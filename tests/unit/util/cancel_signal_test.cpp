#include "util/cancel_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

TEST(CancelSignal, EachListenerRunsOnceWhenItSubscribedBeforeOrAfterTheFire) {
  CancelSignal signal;
  int early = 0;
  int late = 0;
  signal.subscribe([&] { ++early; });
  EXPECT_FALSE(signal.fired());
  EXPECT_EQ(early, 0);

  signal.fire();
  signal.fire();
  EXPECT_TRUE(signal.fired());
  EXPECT_EQ(early, 1);

  signal.subscribe([&] { ++late; });  // runs at once
  EXPECT_EQ(late, 1);
  signal.fire();
  EXPECT_EQ(early + late, 2);
}

// Subscribers racing the fire from other threads: none is lost, none runs twice.
TEST(CancelSignal, NoListenerIsLostOrRunTwiceAcrossThreads) {
  for (int round = 0; round < 50; ++round) {
    CancelSignal signal;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) signal.subscribe([&] { ++runs; });
      });
    }
    std::thread firing([&] { signal.fire(); });
    for (auto& t : threads) t.join();
    firing.join();
    ASSERT_EQ(runs.load(), 100);
  }
}

// A listener may subscribe another (a call started from a cancel's own callback) without a
// deadlock; the new one runs at once.
TEST(CancelSignal, ListenerMaySubscribeWhileTheSignalFires) {
  CancelSignal signal;
  int nested = 0;
  signal.subscribe([&] { signal.subscribe([&] { ++nested; }); });
  signal.fire();
  EXPECT_EQ(nested, 1);
}

}  // namespace
}  // namespace korvalin
