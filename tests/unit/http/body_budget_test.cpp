// The process-wide count of request-body bytes: exact under concurrent use, never past its
// limit, and given back by every way a charge can end.
#include "http/body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace korvalin::http {
namespace {

TEST(BodyBudget, ChargesGrowToTheLimitAndGiveBackWhenTheyEnd) {
  BodyBudget budget(100);
  {
    BodyCharge a(budget);
    EXPECT_TRUE(a.grow(60));
    BodyCharge b(budget);
    EXPECT_FALSE(b.grow(41));  // refused whole: nothing taken
    EXPECT_EQ(budget.in_use(), 60u);
    EXPECT_TRUE(b.grow(40));
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_FALSE(b.grow(1));

    // Moved charges keep their share once; the one moved over gives its own back.
    BodyCharge c = std::move(a);
    EXPECT_EQ(c.bytes(), 60u);
    EXPECT_EQ(a.bytes(), 0u);
    b = std::move(c);
    EXPECT_EQ(budget.in_use(), 60u);
    b.release();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_TRUE(b.grow(30));  // a released charge may grow again
  }
  EXPECT_EQ(budget.in_use(), 0u);
  BodyCharge none;  // without a budget: counts nothing, refuses nothing
  EXPECT_TRUE(none.grow(1u << 30));
}

TEST(BodyBudget, ConcurrentChargesNeverPassTheLimitAndEndAtZero) {
  BodyBudget budget(1000);
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        BodyCharge charge(budget);
        for (int piece = 0; piece < 3; ++piece) {
          if (!charge.grow(100)) break;
          std::size_t seen = budget.in_use();
          std::size_t was = most.load();
          while (seen > was && !most.compare_exchange_weak(was, seen)) {
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), budget.limit());
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace korvalin::http
