/*
 * Checks LineQueue, a bounded queue of lines. push refuses a line when the queue is full and
 * counts it in dropped. pop_all hands out everything queued at once and returns false only once
 * the queue is closed and empty. mark_done and wait_drained let a writer wait until the consumer
 * has finished the batch it took.
 */
#include "log/line_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace korvalin::log {
namespace {

TEST(LineQueue, FullQueueDropsNewLinesAndKeepsOrder) {
  LineQueue queue(3);
  for (int i = 0; i < 5; ++i) {
    // With capacity 3, pushes 0 to 2 succeed and pushes 3 and 4 are refused, so dropped reaches 2.
    EXPECT_EQ(queue.push({0, std::to_string(i)}), i < 3) << i;
  }
  EXPECT_EQ(queue.dropped(), 2u);

  std::vector<QueuedLine> batch;
  ASSERT_TRUE(queue.pop_all(batch));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].text, "0");
  EXPECT_EQ(batch[2].text, "2");

  // Taking the lines frees the room again.
  EXPECT_TRUE(queue.push({0, "5"}));
  ASSERT_TRUE(queue.pop_all(batch));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].text, "5");
  // A successful push after the drain leaves the dropped count where it was.
  EXPECT_EQ(queue.dropped(), 2u);
}

TEST(LineQueue, CloseHandsOutTheRestThenStops) {
  LineQueue queue(8);
  queue.push({0, "last"});
  queue.close();
  std::vector<QueuedLine> batch;
  ASSERT_TRUE(queue.pop_all(batch));
  EXPECT_EQ(batch.size(), 1u);
  // Once the queue is closed and empty, pop_all returns false and leaves the batch empty.
  EXPECT_FALSE(queue.pop_all(batch));
  EXPECT_TRUE(batch.empty());
}

TEST(LineQueue, WaitingConsumerIsWokenAndDrainIsSeen) {
  LineQueue queue(8);
  std::vector<std::string> seen;
  std::thread consumer([&] {
    std::vector<QueuedLine> batch;
    while (queue.pop_all(batch)) {
      for (auto& l : batch) seen.push_back(l.text);
      // Marking each batch done is what lets wait_drained in the main thread return; without it
      // that wait would not end.
      queue.mark_done();
    }
  });
  queue.push({0, "a"});
  queue.push({0, "b"});
  queue.wait_drained();
  // seen is read only after wait_drained returned, which happens after the consumer marked both
  // lines done.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  queue.close();
  consumer.join();
}

}  // namespace
}  // namespace korvalin::log
