// The bounded queue between a call reading its response and a body's consumer.

#include <gtest/gtest.h>

#include "http_client/body_queue.h"

namespace korvalin::http_client {
namespace {

using Kind = BodyItem::Kind;

TEST(BodyQueue, HandsOnChunksUnchangedThenTheEnd) {
  BodyQueue queue(nullptr);
  EXPECT_TRUE(queue.offer("data: a\n"));
  EXPECT_TRUE(queue.offer("\n"));
  queue.finish(std::nullopt);
  for (const char* expected : {"data: a\n", "\n"}) {
    BodyItem item = queue.pull(nullptr);
    ASSERT_EQ(item.kind, Kind::Chunk);
    EXPECT_EQ(item.data, expected);
  }
  EXPECT_EQ(queue.pull(nullptr).kind, Kind::End);
  EXPECT_EQ(queue.pull(nullptr).kind, Kind::End);
  EXPECT_FALSE(queue.error().has_value());
}

TEST(BodyQueue, ChunksQueuedBeforeAFailureComeFirst) {
  BodyQueue queue(nullptr);
  queue.offer("partial");
  ClientError error;
  error.body = true;
  error.description = "error reading response body";
  queue.finish(error);
  EXPECT_EQ(queue.pull(nullptr).data, "partial");
  EXPECT_EQ(queue.pull(nullptr).kind, Kind::Error);
  ASSERT_TRUE(queue.error().has_value());
  EXPECT_EQ(queue.error()->description, "error reading response body");
}

// The wake-up runs once, outside the lock: here it reads the queue from inside the callback,
// which would deadlock if the lock were still held.
TEST(BodyQueue, WakesTheWaitingConsumerOnceWithoutHoldingTheLock) {
  struct Step {
    const char* name;
    void (*produce)(BodyQueue&);
  };
  const Step steps[] = {
      {"chunk", [](BodyQueue& q) { q.offer("x"); }},
      {"end", [](BodyQueue& q) { q.finish(std::nullopt); }},
      {"error", [](BodyQueue& q) { q.finish(ClientError{}); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    BodyQueue queue(nullptr);
    int wakes = 0;
    EXPECT_EQ(queue.pull([&] {
      ++wakes;
      (void)queue.buffered_bytes();
    }).kind, Kind::NotReady);
    step.produce(queue);
    step.produce(queue);
    EXPECT_EQ(wakes, 1);
    EXPECT_NE(queue.pull(nullptr).kind, Kind::NotReady);
  }
}

TEST(BodyQueue, RefusesWhenFullAndResumesOnceDrainedToHalf) {
  int resumes = 0;
  BodyQueue queue([&] { ++resumes; });
  const std::string chunk(16 * 1024, 'c');
  int taken = 0;
  while (queue.offer(chunk)) ++taken;
  EXPECT_EQ(taken, static_cast<int>(kBodyQueueLimit / chunk.size()));
  EXPECT_LE(queue.buffered_bytes(), kBodyQueueLimit);
  EXPECT_FALSE(queue.offer(chunk));  // still refused: nothing drained yet

  // Resumed exactly when the backlog falls to half the limit, not before, and only once.
  queue.pull(nullptr);
  EXPECT_EQ(resumes, 0);
  queue.pull(nullptr);
  EXPECT_EQ(resumes, 1);
  queue.pull(nullptr);
  EXPECT_EQ(resumes, 1);
  EXPECT_TRUE(queue.offer(chunk));
}

TEST(BodyQueue, AnEmptyQueueTakesAChunkLargerThanTheLimit) {
  BodyQueue queue(nullptr);
  EXPECT_TRUE(queue.offer(std::string(kBodyQueueLimit * 2, 'x')));
  EXPECT_FALSE(queue.offer("y"));
}

TEST(BodyQueue, ClosingDropsQueuedBytesAndNeverWakes) {
  BodyQueue queued(nullptr);
  queued.offer("dropped");
  queued.close();
  EXPECT_EQ(queued.buffered_bytes(), 0u);

  BodyQueue queue(nullptr);
  bool woken = false;
  EXPECT_EQ(queue.pull([&] { woken = true; }).kind, Kind::NotReady);
  queue.close();
  // After close the producer's bytes are swallowed so the transfer never stalls on a pause.
  EXPECT_TRUE(queue.offer(std::string(kBodyQueueLimit * 2, 'x')));
  EXPECT_TRUE(queue.offer("more"));
  EXPECT_EQ(queue.buffered_bytes(), 0u);
  queue.finish(std::nullopt);
  EXPECT_FALSE(woken);
}

}  // namespace
}  // namespace korvalin::http_client
