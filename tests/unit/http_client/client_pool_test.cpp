// The keep-alive pool against real sockets: a connection the server closed is never handed out,
// a reused connection that fails before any byte of the answer is retried once on a fresh one,
// idle connections close on their own timer, and the counts the metrics read.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>
#include <thread>

#include "client_harness.h"

namespace korvalin::http_client::testing {
namespace {

// Polls `condition` for up to `limit`.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(ClientPool, ConnectionClosedByTheServerIsNeverHandedOut) {
  ScriptServer server([](ServerTurn& ex) {
    // No "Connection: close": the client pools the connection, and learns of the close later.
    ex.send(ScriptServer::response(200, "OK", "one"));
    ex.close_after();
  });
  ClientHarness harness;
  auto first = harness.send(post(server.url()));
  ASSERT_TRUE(first.has_value() && first->ok());
  // The close is seen while the connection idles, not when the next call takes it.
  EXPECT_TRUE(eventually([&] { return harness.client().connection_counts().idle == 0; }));
  auto second = harness.send(post(server.url()));
  ASSERT_TRUE(second.has_value() && second->ok());
  EXPECT_EQ(second->value().body, "one");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests().size(), 2u);  // nothing was sent into the closed connection
}

TEST(ClientPool, ReusedConnectionThatFailsBeforeTheAnswerIsRetriedOnceOnAFreshOne) {
  struct Case {
    const char* name;
    bool fresh_connection_answers;
    std::size_t requests;  // as the server saw them
    bool ok;
  };
  const Case cases[] = {
      {"the fresh connection answers", true, 3, true},
      {"the fresh connection fails too", false, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    ScriptServer server([&](ServerTurn& ex) {
      const int n = seen++;
      // The first answer pools the connection; the second request on it is read and dropped
      // without a byte of answer, as a server does when it closes an idle connection late.
      if (n == 0 || (n == 2 && c.fresh_connection_answers)) {
        ex.send(ScriptServer::response(200, "OK", "answer " + std::to_string(n)));
      } else {
        ex.close_after();
      }
    });
    ClientHarness harness;
    ASSERT_TRUE(harness.send(post(server.url()))->ok());
    auto result = harness.send(post(server.url(), "second"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(server.connections(), 2);
    ASSERT_EQ(result->ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(result->value().body, "answer 2");
      EXPECT_EQ(server.requests()[2].body, "second");
      continue;
    }
    const ClientError& e = result->error();
    EXPECT_FALSE(e.connect);
    EXPECT_EQ(e.causes, (std::vector<std::string>{"Server returned nothing (no headers, no data)",
                                                  "Empty reply from server"}));
  }
}

TEST(ClientPool, FirstCallOnAFreshConnectionIsNotRetried) {
  ScriptServer server([](ServerTurn& ex) { ex.close_after(); });
  ClientHarness harness;
  auto result = harness.send(post(server.url()));
  ASSERT_TRUE(result.has_value() && !result->ok());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_NE(result->error().debug.find("code: 52"), std::string::npos);
}

TEST(ClientPool, IdleConnectionClosesOnItsOwnTimerAndCountsFollow) {
  Gate answer;
  Gate closed;
  ScriptServer server([&](ServerTurn& ex) {
    if (!answer.wait()) return;
    ex.send(ScriptServer::response(200, "OK", "fine"));
    if (ex.wait_peer_close()) closed.open();
  });
  Settings settings;
  settings.idle_timeout_secs = 1;
  ClientHarness harness(settings);
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  harness.client().send(post(server.url()), nullptr,
                        [promise](Result<FullResponse, ClientError> r) { promise->set_value(r.ok()); });
  EXPECT_TRUE(eventually([&] { return harness.client().connection_counts().busy == 1; }));
  EXPECT_EQ(harness.client().connection_counts().idle, 0u);
  answer.open();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_TRUE(eventually([&] {
    const ConnectionCounts counts = harness.client().connection_counts();
    return counts.idle == 1 && counts.busy == 0;
  }));
  const auto idle_from = std::chrono::steady_clock::now();
  // Nothing else happens on the client: only the connection's own timer can close it.
  ASSERT_TRUE(closed.wait(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - idle_from, 900ms);
  EXPECT_TRUE(eventually([&] { return harness.client().connection_counts().idle == 0; }));
}

TEST(ClientPool, IdleConnectionsPerHostStopAtTheCap) {
  constexpr int kCalls = 5;
  std::atomic<int> arrived{0};
  Gate all_in;
  ScriptServer server([&](ServerTurn& ex) {
    // Every call waits for the others, so that each has a connection of its own.
    if (++arrived == kCalls) all_in.open();
    if (!all_in.wait()) return;
    ex.send(ScriptServer::response(200, "OK", "fine"));
  });
  Settings settings;
  settings.max_idle_per_host = 2;
  ClientHarness harness(settings);
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kCalls; ++i) {
    auto promise = std::make_shared<std::promise<bool>>();
    done.push_back(promise->get_future());
    harness.client().send(post(server.url()), nullptr,
                          [promise](Result<FullResponse, ClientError> r) { promise->set_value(r.ok()); });
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  EXPECT_EQ(server.connections(), kCalls);
  // Two stay idle for the next calls; the three over the cap are closed as they come back.
  EXPECT_TRUE(eventually([&] {
    const ConnectionCounts counts = harness.client().connection_counts();
    return counts.idle == 2 && counts.busy == 0;
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(harness.client().connection_counts().idle, 2u);
  // The kept ones serve the next calls.
  ASSERT_TRUE(harness.send(post(server.url()))->ok());
  EXPECT_EQ(server.connections(), kCalls);
}

}  // namespace
}  // namespace korvalin::http_client::testing
