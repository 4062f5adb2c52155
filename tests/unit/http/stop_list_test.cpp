// The list a stop waits on: which connections are told to stop, and when the stop is over.
#include "http/stop_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvalin::http {
namespace {

TEST(StopList, StopTellsEachConnectionOnceAndIsOverWhenTheLastLeaves) {
  auto list = StopList::create();
  std::vector<int> told;
  auto a = list->join([&] { told.push_back(1); });
  auto b = list->join([&] { told.push_back(2); });
  auto c = list->join([&] { told.push_back(3); });
  ASSERT_TRUE(a && b && c);
  c->leave();  // closed before the stop: not told
  EXPECT_EQ(list->connections(), 2u);

  int done = 0;
  list->stop([&] { ++done; });
  list->stop([&] { done += 10; });  // a second stop does nothing
  EXPECT_EQ(told, (std::vector<int>{1, 2}));
  EXPECT_EQ(done, 0);

  // A moved membership leaves once, from its new home.
  std::optional<StopList::Membership> moved = std::move(*a);
  a.reset();
  EXPECT_EQ(list->connections(), 2u);
  moved.reset();
  EXPECT_EQ(done, 0);
  b->leave();
  b->leave();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(list->connections(), 0u);
}

TEST(StopList, NothingJoinsOnceStoppingAndAStopWithNoConnectionIsOverAtOnce) {
  auto list = StopList::create();
  int done = 0;
  list->stop([&] { ++done; });
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(list->stopping());
  bool told = false;
  EXPECT_FALSE(list->join([&] { told = true; }).has_value());
  EXPECT_FALSE(told);
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace korvalin::http
