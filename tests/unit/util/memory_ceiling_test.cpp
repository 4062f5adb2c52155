// Shares of one memory ceiling: growth refused past it, bytes given back when a share goes, from
// many threads at once.

#include "util/memory_ceiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvalin {
namespace {

TEST(MemoryCeiling, SharesGrowUpToTheCeilingTogether) {
  auto ceiling = std::make_shared<MemoryCeiling>(100);
  MemoryCeiling::Share a(ceiling);
  MemoryCeiling::Share b(ceiling);
  EXPECT_TRUE(a.grow(60));
  EXPECT_FALSE(b.grow(41));  // 101 together
  EXPECT_EQ(b.bytes(), 0u);  // a refused growth adds nothing
  EXPECT_TRUE(b.grow(40));
  EXPECT_EQ(ceiling->held(), 100u);
  EXPECT_FALSE(a.grow(1));
  EXPECT_TRUE(a.grow(0));
  EXPECT_FALSE(b.grow(SIZE_MAX));  // no wrap-around
  EXPECT_EQ(ceiling->held(), 100u);
}

TEST(MemoryCeiling, BytesComeBackWhenAShareGoes) {
  auto ceiling = std::make_shared<MemoryCeiling>(100);
  MemoryCeiling::Share kept(ceiling);
  {
    MemoryCeiling::Share gone(ceiling);
    ASSERT_TRUE(gone.grow(70));
    ASSERT_TRUE(kept.grow(30));
    EXPECT_FALSE(kept.grow(1));
  }
  EXPECT_EQ(ceiling->held(), 30u);
  EXPECT_TRUE(kept.grow(70));

  // Moved, the bytes go with the share and come back once, when the last holder goes.
  MemoryCeiling::Share moved = std::move(kept);
  EXPECT_EQ(kept.bytes(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from share holds nothing
  EXPECT_EQ(moved.bytes(), 100u);
  kept = MemoryCeiling::Share(ceiling);
  EXPECT_EQ(ceiling->held(), 100u);
  moved.release();
  EXPECT_EQ(ceiling->held(), 0u);
  EXPECT_TRUE(moved.grow(5));  // a released share may grow again
  moved = MemoryCeiling::Share();
  EXPECT_EQ(ceiling->held(), 0u);
}

TEST(MemoryCeiling, AShareOfNoCeilingHasNoLimit) {
  MemoryCeiling::Share free;
  EXPECT_TRUE(free.grow(SIZE_MAX / 2));
  EXPECT_TRUE(free.grow(SIZE_MAX / 4));
  MemoryCeiling::Share none(nullptr);
  EXPECT_TRUE(none.grow(1));
}

// Many threads growing and dropping shares at once never see more than the ceiling held, and
// leave nothing held behind.
TEST(MemoryCeiling, ThreadsNeverPassItTogether) {
  constexpr std::size_t kLimit = 1000;
  auto ceiling = std::make_shared<MemoryCeiling>(kLimit);
  std::atomic<bool> passed{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        MemoryCeiling::Share share(ceiling);
        for (int step = 0; step < 10; ++step) {
          // Ten steps pass the ceiling even alone: every thread meets it.
          if (!share.grow(150 + static_cast<std::size_t>(t))) ++refused;
          if (ceiling->held() > kLimit) passed = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(passed.load());
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(ceiling->held(), 0u);
}

}  // namespace
}  // namespace korvalin
