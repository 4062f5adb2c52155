/*
 * Tests SessionTable: per-session totals that move the session to the front on each use, the cap
 * that drops the least recently active sessions, and id clipping.
 */
#include "metrics/session_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin::metrics {
namespace {

// Session ids in the table's newest-first order, so whole orderings compare at once.
std::vector<std::string> ids(const SessionTable& t) {
  std::vector<std::string> out;
  for (const auto& e : t.newest_first()) out.push_back(e.id);
  return out;
}

// A remote, priced use. As the other uses show, the first flag marks a local request and the last
// an unpriced cost.
SessionUse remote(std::uint64_t input, std::uint64_t output, double cost) {
  return SessionUse{false, {input, output, 0, 0}, cost, false};
}

TEST(SessionTable, AddsUpOneSessionAndMovesItToTheFront) {
  SessionTable t;
  t.add("a", remote(10, 5, 0.5), 1000);
  t.add("b", SessionUse{true, {7, 3, 0, 0}, 0, false}, 2000);
  t.add("a", SessionUse{false, {1, 1, 4, 2}, 0.25, true}, 3000);
  ASSERT_EQ(ids(t), (std::vector<std::string>{"a", "b"}));
  const SessionEntry& a = t.newest_first()[0];
  EXPECT_EQ(a.requests, 2u);
  EXPECT_EQ(a.local_requests, 0u);
  EXPECT_EQ(a.tokens.input, 11u);
  EXPECT_EQ(a.tokens.output, 6u);
  EXPECT_EQ(a.tokens.cache_read, 4u);
  EXPECT_EQ(a.tokens.cache_write, 2u);
  EXPECT_DOUBLE_EQ(a.estimated_cost, 0.75);
  // One unpriced use marks the whole session unpriced, though its earlier use was priced.
  EXPECT_TRUE(a.cost_unpriced);
  EXPECT_EQ(a.last_unix_ms, 3000);
  EXPECT_EQ(t.newest_first()[1].local_requests, 1u);
}

TEST(SessionTable, KeepsOnlyTheMostRecentlyActive) {
  SessionTable t;
  for (int i = 0; i < 60; ++i) {
    t.add("s" + std::to_string(i), remote(1, 1, 0), i);
    // s0 stays active throughout: it is never the one dropped.
    t.add("s0", remote(1, 1, 0), i);
  }
  ASSERT_EQ(t.newest_first().size(), SessionTable::kMaxSessions);
  const auto kept = ids(t);
  EXPECT_EQ(kept.front(), "s0");
  EXPECT_EQ(kept[1], "s59");
  // The 49 newest besides s0: s11 to s59; s1 to s10 were dropped.
  EXPECT_EQ(kept.back(), "s11");
  // s0 is added twice when i is 0 and once in each of the 59 later rounds: 2 + 59 = 61.
  EXPECT_EQ(t.newest_first().front().requests, 61u);
  // A dropped session that returns starts again from zero.
  t.add("s1", remote(1, 1, 0), 100);
  EXPECT_EQ(t.newest_first().front().requests, 1u);
  EXPECT_EQ(t.newest_first().size(), SessionTable::kMaxSessions);
  // Bringing s1 back pushes out the oldest kept session, s11.
  EXPECT_EQ(ids(t).back(), "s12");
}

TEST(SessionTable, ClipsTheIdAndIgnoresAnEmptyOne) {
  SessionTable t;
  t.add("", remote(1, 1, 0), 1);
  EXPECT_TRUE(t.newest_first().empty());

  const std::string long_id(1000, 'x');
  t.add(long_id, remote(1, 1, 0), 2);
  // Ids are clipped to kMaxIdBytes before lookup, so two ids that agree in their first kMaxIdBytes
  // bytes are one session.
  t.add(long_id + "y", remote(1, 1, 0), 3);  // the same id once clipped
  ASSERT_EQ(t.newest_first().size(), 1u);
  EXPECT_EQ(t.newest_first()[0].id, std::string(SessionTable::kMaxIdBytes, 'x'));
  EXPECT_EQ(t.newest_first()[0].requests, 2u);

  // Each of the four bytes between the tags becomes one '?': two control bytes and two bytes above
  // ASCII. The markup characters pass through unchanged.
  EXPECT_EQ(SessionTable::clip_id("<b>\x01\n\xc3\xa9</b>"), "<b>" "????" "</b>");
}

}  // namespace
}  // namespace korvalin::metrics
