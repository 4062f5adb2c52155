// The drain a stop waits on: which connections are told to stop, and when the stop is over.
#include "http/stop_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvalin::http {
namespace {

TEST(Drain, StopTellsEachConnectionOnceAndIsOverWhenTheLastLeaves) {
  auto drain = Drain::create();
  std::vector<int> told;
  auto a = drain->join([&] { told.push_back(1); });
  auto b = drain->join([&] { told.push_back(2); });
  auto c = drain->join([&] { told.push_back(3); });
  ASSERT_TRUE(a && b && c);
  c->leave();  // closed before the stop: not told
  EXPECT_EQ(drain->connections(), 2u);

  int done = 0;
  drain->stop([&] { ++done; });
  drain->stop([&] { done += 10; });  // a second stop does nothing
  EXPECT_EQ(told, (std::vector<int>{1, 2}));
  EXPECT_EQ(done, 0);

  // A moved membership leaves once, from its new home.
  std::optional<Drain::Membership> moved = std::move(*a);
  a.reset();
  EXPECT_EQ(drain->connections(), 2u);
  moved.reset();
  EXPECT_EQ(done, 0);
  b->leave();
  b->leave();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(drain->connections(), 0u);
}

TEST(Drain, NothingJoinsOnceStoppingAndAStopWithNoConnectionIsOverAtOnce) {
  auto drain = Drain::create();
  int done = 0;
  drain->stop([&] { ++done; });
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(drain->stopping());
  bool told = false;
  EXPECT_FALSE(drain->join([&] { told = true; }).has_value());
  EXPECT_FALSE(told);
  EXPECT_EQ(done, 1);
}

}  // namespace
}  // namespace korvalin::http
