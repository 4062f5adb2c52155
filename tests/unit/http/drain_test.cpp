// The drain a stop waits on: which connections are told to stop, when the stop is over, and
// how long a request counts as in flight.
#include "http/drain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvalin::http {
namespace {

class OneChunk : public BodySource {
 public:
  BodyItem pull(std::function<void()>) override { return {BodyItem::Kind::Chunk, "x"}; }
};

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

// A request counts until its answer is handed over and, for a streamed answer, until the
// connection drops the stream; an answer never given counts until the handler lets go.
TEST(Drain, CountsARequestUntilItsAnswerIsDone) {
  auto drain = Drain::create();
  Respond held;
  auto app = std::make_shared<const Handler>([&](Request, Respond respond) { held = std::move(respond); });
  const Handler counted = drain->counting(app);

  Response delivered;
  const Respond sink = [&](Response r) { delivered = std::move(r); };

  counted(Request{}, sink);
  EXPECT_EQ(drain->requests(), 1u);
  held(Response::text(200, "ok"));
  held = nullptr;
  EXPECT_EQ(drain->requests(), 0u);
  EXPECT_EQ(delivered.body, "ok");

  counted(Request{}, sink);
  Response streamed;
  streamed.stream = std::make_shared<OneChunk>();
  held(std::move(streamed));
  held = nullptr;
  EXPECT_EQ(drain->requests(), 1u);
  ASSERT_TRUE(delivered.stream);
  EXPECT_EQ(delivered.stream->pull({}).data, "x");  // the body passes through unchanged
  delivered.stream.reset();
  EXPECT_EQ(drain->requests(), 0u);

  counted(Request{}, sink);
  held = nullptr;  // dropped without an answer
  EXPECT_EQ(drain->requests(), 0u);
}

}  // namespace
}  // namespace korvalin::http
