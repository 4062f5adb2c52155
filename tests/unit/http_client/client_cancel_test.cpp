// Cancelling a call through its signal, in each phase of the call, and the cap on bodies that
// send() reads whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_harness.h"

namespace korvalin::http_client::testing {
namespace {

using Kind = BodyItem::Kind;

// A call whose outcome is only recorded, so that the test can check it never came.
struct Outcome {
  std::atomic<int> calls{0};
  Gate arrived;
  std::optional<Result<StreamedResponse, ClientError>> streamed;
};

void send_recorded(Client& client, Request request, std::shared_ptr<CancelSignal> cancel,
                   const std::shared_ptr<Outcome>& outcome) {
  client.send(std::move(request), std::move(cancel), [outcome](Result<FullResponse, ClientError>) {
    ++outcome->calls;
    outcome->arrived.open();
  });
}

void stream_recorded(Client& client, Request request, std::shared_ptr<CancelSignal> cancel,
                     const std::shared_ptr<Outcome>& outcome) {
  client.send_streaming(std::move(request), std::move(cancel),
                        [outcome](Result<StreamedResponse, ClientError> result) {
                          outcome->streamed = std::move(result);
                          ++outcome->calls;
                          outcome->arrived.open();
                        });
}

TEST(ClientCancel, ClosesTheConnectionAndStaysSilentWhateverThePhase) {
  struct Case {
    const char* name;
    bool streamed;
    const char* sent_first;  // what the server sends before the cancel
  };
  const Case cases[] = {
      {"send, waiting for the head", false, ""},
      {"send, reading the body", false, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
      {"send_streaming, waiting for the head", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate reached;
    Gate closed;
    ScriptServer server([&](ServerTurn& ex) {
      ex.send(c.sent_first);
      reached.open();
      if (ex.wait_peer_close()) closed.open();
    });
    ClientHarness harness;
    auto cancel = std::make_shared<CancelSignal>();
    auto outcome = std::make_shared<Outcome>();
    if (c.streamed) {
      stream_recorded(harness.client(), post(server.url()), cancel, outcome);
    } else {
      send_recorded(harness.client(), post(server.url()), cancel, outcome);
    }
    ASSERT_TRUE(reached.wait());
    // Give the client time to take in what was sent, so the cancel meets the phase named.
    std::this_thread::sleep_for(50ms);
    cancel->fire();
    EXPECT_TRUE(closed.wait());
    EXPECT_FALSE(outcome->arrived.wait(200ms));
    EXPECT_EQ(outcome->calls.load(), 0);
  }
}

TEST(ClientCancel, StreamedBodyAlreadyHandedOutEndsWithAnError) {
  Gate closed;
  ScriptServer server([&](ServerTurn& ex) {
    ex.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    if (ex.wait_peer_close()) closed.open();
  });
  ClientHarness harness;
  auto cancel = std::make_shared<CancelSignal>();
  auto outcome = std::make_shared<Outcome>();
  stream_recorded(harness.client(), post(server.url()), cancel, outcome);
  ASSERT_TRUE(outcome->arrived.wait());
  ASSERT_TRUE(outcome->streamed && outcome->streamed->ok());
  Body& body = *outcome->streamed->value().body;
  ASSERT_EQ(next_item(body).kind, Kind::Chunk);

  // A consumer waiting for more is woken by the cancel, and finds the body ended.
  cancel->fire();
  Drained rest = drain(body);
  EXPECT_EQ(rest.last.kind, Kind::Error);
  ASSERT_TRUE(rest.error.has_value());
  EXPECT_TRUE(rest.error->body);
  EXPECT_EQ(rest.error->description, "error reading response body");
  EXPECT_TRUE(closed.wait());
}

TEST(ClientCancel, SignalFiredBeforeTheCallSendsNothing) {
  ScriptServer server([](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", "")); });
  ClientHarness harness;
  auto cancel = std::make_shared<CancelSignal>();
  cancel->fire();
  auto outcome = std::make_shared<Outcome>();
  send_recorded(harness.client(), post(server.url()), cancel, outcome);
  stream_recorded(harness.client(), post(server.url()), cancel, outcome);
  EXPECT_FALSE(outcome->arrived.wait(200ms));
  EXPECT_EQ(server.connections(), 0);
}

TEST(ClientCancel, CallThatEndedIsNotTouchedByALateCancel) {
  ScriptServer server([](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", "kept")); });
  ClientHarness harness;
  auto cancel = std::make_shared<CancelSignal>();
  auto promise = std::make_shared<std::promise<Result<FullResponse, ClientError>>>();
  auto future = promise->get_future();
  harness.client().send(post(server.url()), cancel,
                        [promise](Result<FullResponse, ClientError> r) { promise->set_value(std::move(r)); });
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  cancel->fire();
  // The pooled connection survives: the next call goes over it.
  auto again = harness.send(post(server.url()));
  ASSERT_TRUE(again.has_value() && again->ok());
  EXPECT_EQ(again->value().body, "kept");
  EXPECT_EQ(server.connections(), 1);
}

TEST(ClientBodyCap, WholeBodyPastTheCapIsABodyError) {
  for (const std::size_t size : {kMaxWholeBodyBytes, kMaxWholeBodyBytes + 1}) {
    SCOPED_TRACE(size);
    ScriptServer server([size](ServerTurn& ex) {
      ex.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
      const std::string block(1 << 20, 'x');
      for (std::size_t sent = 0; sent < size;) {
        const std::size_t n = std::min(block.size(), size - sent);
        if (!ex.send(std::string_view(block).substr(0, n))) return;
        sent += n;
      }
    });
    ClientHarness harness;
    auto result = harness.send(post(server.url()));
    ASSERT_TRUE(result.has_value() && result->ok());
    const FullResponse& response = result->value();
    EXPECT_EQ(response.head.status, 200);
    if (size <= kMaxWholeBodyBytes) {
      EXPECT_FALSE(response.body_error.has_value());
      EXPECT_EQ(response.body.size(), size);
      continue;
    }
    ASSERT_TRUE(response.body_error.has_value());
    const ClientError& e = *response.body_error;
    EXPECT_TRUE(e.body);
    EXPECT_FALSE(e.connect);
    EXPECT_FALSE(e.timeout);
    EXPECT_EQ(e.description, "error reading response body");
    EXPECT_EQ(e.causes, (std::vector<std::string>{"Maximum file size exceeded",
                                                  "response body larger than 67108864 bytes"}));
    EXPECT_LE(response.body.size(), kMaxWholeBodyBytes);
  }
}

}  // namespace
}  // namespace korvalin::http_client::testing
