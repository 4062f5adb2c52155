// The client against a scripted HTTP/1.1 server: what goes out, what comes back, and how
// failures before and after the response head are reported.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "client_harness.h"
#include "http_client/body_queue.h"
#include "http_client/stream_body.h"

namespace korvalin::http_client::testing {
namespace {

using Kind = BodyItem::Kind;

bool has_response_header(const ResponseHead& head, std::string_view name, std::string_view value) {
  return std::any_of(head.headers.begin(), head.headers.end(), [&](const auto& field) {
    return field.first == name && field.second == value;
  });
}

bool has_response_header(const ResponseHead& head, std::string_view name) {
  return std::any_of(head.headers.begin(), head.headers.end(),
                     [&](const auto& field) { return field.first == name; });
}

TEST(ClientExchange, SendsTheRequestAsGivenAndReturnsTheWholeResponse) {
  ScriptServer server([](ServerTurn& ex) {
    ex.send(ScriptServer::response(201, "Created", "{\"ok\":true}",
                                   "X-Custom-Thing: Yes\r\nContent-Type: application/json\r\n"));
  });
  ClientHarness harness;
  // Over 1 MiB: the request still goes out at once, without waiting for a 100-continue.
  const std::string body(1536 * 1024, 'b');
  Request request = post(server.url(), body);
  request.headers.emplace_back("authorization", "Bearer sk-secret");
  request.headers.emplace_back("X-Trace", "abc def");
  request.headers.emplace_back("x-empty", "");

  auto result = harness.send(request);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->error().debug;
  const FullResponse& response = result->value();
  EXPECT_EQ(response.head.status, 201);
  EXPECT_TRUE(has_response_header(response.head, "x-custom-thing", "Yes"));
  EXPECT_TRUE(has_response_header(response.head, "content-type", "application/json"));
  EXPECT_EQ(response.body, "{\"ok\":true}");
  EXPECT_FALSE(response.body_error.has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.body.size(), body.size());
  EXPECT_TRUE(seen.body == body);
  EXPECT_FALSE(seen.has_header("user-agent"));
  EXPECT_FALSE(seen.has_header("expect"));
  EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen.header("accept"), "*/*");
  EXPECT_EQ(seen.header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-secret");
  EXPECT_EQ(seen.header("x-trace"), "abc def");
  EXPECT_TRUE(seen.has_header("x-empty"));
  EXPECT_EQ(seen.header("x-empty"), "");
}

TEST(ClientExchange, InventsNoContentTypeOrUserAgent) {
  ScriptServer server([](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", "")); });
  ClientHarness harness;
  Request request;
  request.url = server.url();
  request.body = "plain";
  auto result = harness.send(request);
  ASSERT_TRUE(result.has_value() && result->ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_header("content-type"));
  EXPECT_FALSE(requests[0].has_header("user-agent"));
  EXPECT_EQ(requests[0].body, "plain");
}

// Interim heads (1xx) and trailers never make it into the head handed on.
TEST(ClientExchange, HeadIsTheFinalOne) {
  struct Case {
    const char* name;
    std::string wire;
    const char* kept;
    const char* dropped;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n" +
                           ScriptServer::response(200, "OK", "fine", "X-Final: 1\r\n"),
       "x-final", "", "fine"},
      {"103 then 100", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" +
                           ScriptServer::response(200, "OK", "fine", "X-Final: 1\r\n"),
       "x-final", "link", "fine"},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Trailer\r\nX-Final: 1\r\n\r\n"
       "4\r\nfine\r\n0\r\nX-Trailer: t\r\n\r\n",
       "x-final", "x-trailer", "fine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](ServerTurn& ex) { ex.send(c.wire); });
    ClientHarness harness;
    auto result = harness.send(post(server.url()));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().debug;
    EXPECT_EQ(result->value().head.status, 200);
    EXPECT_TRUE(has_response_header(result->value().head, c.kept));
    if (*c.dropped) {
      EXPECT_FALSE(has_response_header(result->value().head, c.dropped));
    }
    EXPECT_EQ(result->value().body, c.body);
  }
}

// Only a status from 200 to 599 is a final answer. Any other fails the call, whole or streamed,
// with the status in what the caller is told, and its connection is not kept.
TEST(ClientExchange, StatusOutsideTheFinalRangeFailsTheCall) {
  struct Case {
    const char* status_line;
    int status;
    bool ok;
  };
  const Case cases[] = {
      {"200 OK", 200, true},
      {"599 Network Connect Timeout", 599, true},
      {"101 Switching Protocols", 101, false},
      {"000 Zero", 0, false},
      {"099 Low", 99, false},
      {"600 High", 600, false},
      {"999 Odd", 999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    ScriptServer server([&](ServerTurn& ex) {
      ex.send(std::string("HTTP/1.1 ") + c.status_line +
              "\r\nUpgrade: websocket\r\nConnection: upgrade\r\nContent-Length: 2\r\n\r\nok");
    });
    ClientHarness harness;
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "streamed" : "whole");
      std::optional<ClientError> error;
      if (streamed) {
        auto result = harness.stream(post(server.url()));
        ASSERT_TRUE(result.has_value());
        if (result->ok()) {
          EXPECT_EQ(result->value().head.status, c.status);
          EXPECT_EQ(drain(*result->value().body).joined(), "ok");
        } else {
          error = result->error();
        }
      } else {
        auto result = harness.send(post(server.url()));
        ASSERT_TRUE(result.has_value());
        if (result->ok()) {
          EXPECT_EQ(result->value().head.status, c.status);
          EXPECT_EQ(result->value().body, "ok");
        } else {
          error = result->error();
        }
      }
      ASSERT_EQ(!error, c.ok);
      if (!error) continue;
      EXPECT_EQ(error->description, "error sending request for url (" + server.url() +
                                        "): the upstream answered with status " + std::to_string(c.status) +
                                        ", which is no final answer (200-599)");
      EXPECT_FALSE(error->connect);
      EXPECT_FALSE(error->body);
    }
    EXPECT_EQ(server.connections(), c.ok ? 1 : 2);
  }
}

// Interim answers (1xx) before the final one are taken up to kMaxInterimAnswers, whatever their
// kind; one more fails the call, so an upstream that sends them without end gets nowhere.
TEST(ClientExchange, InterimAnswersAreLimited) {
  auto interims = [](int count) {
    std::string wire;
    for (int i = 0; i < count; ++i) {
      wire += i % 2 ? "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
    }
    return wire;
  };
  struct Case {
    const char* name;
    int interims;  // -1: without end
    bool ok;
  };
  const Case cases[] = {
      {"as many as taken", kMaxInterimAnswers, true},
      {"one more", kMaxInterimAnswers + 1, false},
      {"without end", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](ServerTurn& ex) {
      if (c.interims < 0) {
        while (ex.send(interims(2))) {
        }
        return;
      }
      ex.send(interims(c.interims) + ScriptServer::response(200, "OK", "final"));
    });
    ClientHarness harness;
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "streamed" : "whole");
      if (streamed) {
        auto result = harness.stream(post(server.url()));
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->ok(), c.ok);
        if (c.ok) {
          EXPECT_EQ(result->value().head.status, 200);
          EXPECT_EQ(drain(*result->value().body).joined(), "final");
          continue;
        }
        EXPECT_TRUE(result->error().description.ends_with("): the upstream sent more than 8 interim (1xx) answers"))
            << result->error().description;
        continue;
      }
      auto result = harness.send(post(server.url()));
      ASSERT_TRUE(result.has_value());
      ASSERT_EQ(result->ok(), c.ok);
      if (c.ok) {
        EXPECT_EQ(result->value().body, "final");
        continue;
      }
      EXPECT_TRUE(result->error().description.ends_with("): the upstream sent more than 8 interim (1xx) answers"))
          << result->error().description;
    }
  }
}

TEST(ClientExchange, FollowsRedirects) {
  struct Case {
    int status;
    const char* method;
    bool body_kept;
  };
  for (const Case c : {Case{302, "GET", false}, Case{307, "POST", true}}) {
    SCOPED_TRACE(c.status);
    ScriptServer server([&](ServerTurn& ex) {
      if (ex.request().target == "/start") {
        ex.send(ScriptServer::response(c.status, "Moved", "moved body",
                                       "Location: /final\r\nX-Redirect: 1\r\n"));
      } else {
        ex.send(ScriptServer::response(200, "OK", "arrived"));
      }
    });
    ClientHarness harness;
    auto result = harness.send(post(server.url("/start"), "payload"));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().debug;
    EXPECT_EQ(result->value().head.status, 200);
    EXPECT_FALSE(has_response_header(result->value().head, "x-redirect"));
    EXPECT_EQ(result->value().body, "arrived");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/final");
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(requests[1].body, c.body_kept ? "payload" : "");
  }
}

// Authorization goes to the first request's scheme, host and port only, as curl does.
TEST(ClientExchange, RedirectToAnotherOriginDropsTheCredentials) {
  ScriptServer elsewhere([](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", "elsewhere")); });
  ScriptServer origin([&](ServerTurn& ex) {
    if (ex.request().target == "/away") {
      ex.send(ScriptServer::response(307, "Temporary Redirect", "", "Location: " + elsewhere.url("/there") + "\r\n"));
    } else if (ex.request().target == "/near") {
      ex.send(ScriptServer::response(307, "Temporary Redirect", "", "Location: /here\r\n"));
    } else {
      ex.send(ScriptServer::response(200, "OK", "here"));
    }
  });
  ClientHarness harness;
  for (const char* start : {"/away", "/near"}) {
    Request request = post(origin.url(start), "payload");
    request.headers.emplace_back("Authorization", "Bearer sk-secret");
    request.headers.emplace_back("cookie", "session=1");
    auto result = harness.send(request);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().debug;
  }
  const auto moved = elsewhere.requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_FALSE(moved[0].has_header("authorization"));
  EXPECT_FALSE(moved[0].has_header("cookie"));
  EXPECT_EQ(moved[0].body, "payload");  // 307 keeps the method and body
  EXPECT_EQ(moved[0].header("host"), "127.0.0.1:" + std::to_string(elsewhere.port()));
  const auto stayed = origin.requests();
  ASSERT_EQ(stayed.size(), 3u);
  EXPECT_EQ(stayed[2].target, "/here");
  EXPECT_EQ(stayed[2].header("authorization"), "Bearer sk-secret");
  EXPECT_EQ(stayed[2].header("cookie"), "session=1");
}

TEST(ClientExchange, TooManyRedirectsFailBeforeTheHead) {
  ScriptServer server([](ServerTurn& ex) {
    ex.send(ScriptServer::response(302, "Found", "", "Location: /again\r\n"));
  });
  Settings settings;
  settings.max_redirects = 2;
  ClientHarness harness(settings);
  auto result = harness.stream(post(server.url()));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_FALSE(result->error().connect);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(ClientExchange, StreamsChunksAsTheyArrive) {
  Gate head_seen;
  Gate first_seen;
  ScriptServer server([&](ServerTurn& ex) {
    ex.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
    // Nothing more until the client has handed on the head, then the first chunk.
    if (!head_seen.wait()) return;
    ex.send("b\r\ndata: one\n\n\r\n");
    if (!first_seen.wait()) return;
    ex.send("b\r\ndata: two\n\n\r\n0\r\n\r\n");
  });
  ClientHarness harness;
  auto result = harness.stream(post(server.url()));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->error().debug;
  StreamedResponse response = std::move(*result).value();
  EXPECT_EQ(response.head.status, 200);
  EXPECT_TRUE(has_response_header(response.head, "content-type", "text/event-stream"));
  head_seen.open();

  BodyItem first = next_item(*response.body);
  ASSERT_EQ(first.kind, Kind::Chunk);
  EXPECT_EQ(first.data, "data: one\n\n");
  first_seen.open();

  Drained rest = drain(*response.body);
  EXPECT_EQ(rest.joined(), "data: two\n\n");
  EXPECT_EQ(rest.last.kind, Kind::End);
  EXPECT_FALSE(rest.error.has_value());
  // The end stays the end.
  EXPECT_EQ(response.body->pull([] {}).kind, Kind::End);
}

TEST(ClientExchange, ConnectionCutMidBodyIsABodyError) {
  const auto handler = [](ServerTurn& ex) {
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    ex.close_after();
  };
  {
    SCOPED_TRACE("streamed");
    ScriptServer server(handler);
    ClientHarness harness;
    auto result = harness.stream(post(server.url()));
    ASSERT_TRUE(result.has_value() && result->ok());
    Drained drained = drain(*result->value().body);
    EXPECT_EQ(drained.joined(), "0123456789");
    ASSERT_EQ(drained.last.kind, Kind::Error);
    ASSERT_TRUE(drained.error.has_value());
    const ClientError& e = *drained.error;
    EXPECT_TRUE(e.body);
    EXPECT_FALSE(e.connect);
    EXPECT_FALSE(e.timeout);
    EXPECT_FALSE(e.decode);
    EXPECT_EQ(e.description, "error reading response body");
    EXPECT_EQ(e.causes, (std::vector<std::string>{"Transferred a partial file",
                                                  "transfer closed with 90 bytes remaining to read"}));
  }
  {
    SCOPED_TRACE("collected");
    ScriptServer server(handler);
    ClientHarness harness;
    auto result = harness.send(post(server.url()));
    ASSERT_TRUE(result.has_value() && result->ok());
    EXPECT_EQ(result->value().head.status, 200);
    EXPECT_EQ(result->value().body, "0123456789");
    ASSERT_TRUE(result->value().body_error.has_value());
    EXPECT_TRUE(result->value().body_error->body);
  }
}

TEST(ClientExchange, TotalTimeoutBeforeTheHead) {
  ScriptServer server([](ServerTurn& ex) { ex.wait_peer_close(); });
  Settings settings;
  settings.total_timeout_secs = 1;
  ClientHarness harness(settings);
  auto result = harness.send(post(server.url()));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  const ClientError& e = result->error();
  EXPECT_TRUE(e.timeout);
  EXPECT_FALSE(e.connect);  // the connection was up; the answer never came
  EXPECT_FALSE(e.body);
  EXPECT_EQ(e.description, "error sending request for url (" + server.url() + ")");
  ASSERT_FALSE(e.causes.empty());
  EXPECT_EQ(e.causes[0], "Timeout was reached");
  EXPECT_NE(e.debug.find("code: 28"), std::string::npos);
}

TEST(ClientExchange, TotalTimeoutCutsAStream) {
  ScriptServer server([](ServerTurn& ex) {
    ex.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    ex.wait_peer_close();
  });
  Settings settings;
  settings.total_timeout_secs = 1;
  ClientHarness harness(settings);
  auto result = harness.stream(post(server.url()));
  ASSERT_TRUE(result.has_value() && result->ok());
  Drained drained = drain(*result->value().body);
  EXPECT_EQ(drained.joined(), "first");
  ASSERT_EQ(drained.last.kind, Kind::Error);
  ASSERT_TRUE(drained.error.has_value());
  EXPECT_TRUE(drained.error->timeout);
  EXPECT_TRUE(drained.error->body);
  EXPECT_FALSE(drained.error->connect);
  EXPECT_EQ(drained.error->description, "error reading response body");
}

TEST(ClientExchange, ConnectTimeoutIsAConnectError) {
  // A listener whose accept queue is full and never drained: the kernel drops further SYNs, so a
  // connection attempt hangs as it would towards a host that does not answer.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  std::this_thread::sleep_for(100ms);

  Settings settings;
  settings.connect_timeout_secs = 1;
  ClientHarness harness(settings);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1";
  auto result = harness.send(post(url));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_TRUE(result.has_value() && !result->ok());
  const ClientError& e = result->error();
  EXPECT_TRUE(e.connect);
  EXPECT_TRUE(e.timeout);
  EXPECT_FALSE(e.body);
  ASSERT_EQ(e.causes.size(), 2u);
  EXPECT_EQ(e.causes[0], "Timeout was reached");
  EXPECT_TRUE(e.causes[1].starts_with("Connection timed out after ")) << e.causes[1];
}

TEST(ClientExchange, RefusedConnectionIsAConnectError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions";
  ClientHarness harness;
  std::vector<ClientError> errors;
  {
    auto result = harness.send(post(url));
    ASSERT_TRUE(result.has_value() && !result->ok());
    errors.push_back(result->error());
  }
  {
    auto result = harness.stream(post(url));
    ASSERT_TRUE(result.has_value() && !result->ok());
    errors.push_back(result->error());
  }
  for (const ClientError& e : errors) {
    EXPECT_TRUE(e.connect);
    EXPECT_FALSE(e.timeout);
    EXPECT_FALSE(e.body);
    EXPECT_EQ(e.description, "error sending request for url (" + url + ")");
    ASSERT_EQ(e.causes.size(), 2u);
    EXPECT_EQ(e.causes[0], "Couldn't connect to server");
    EXPECT_NE(e.causes[1].find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(describe_error_chain(e), e.description + " \u2192 " + e.causes[0] + " \u2192 " + e.causes[1]);
    EXPECT_NE(e.debug.find("kind: Connect"), std::string::npos);
    EXPECT_NE(e.debug.find("code: 7"), std::string::npos);
  }
}

TEST(ClientExchange, PasswordInTheUrlStaysOutOfErrors) {
  const std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(closed_port()) + "/x";
  ClientHarness harness;
  auto result = harness.send(post(url));
  ASSERT_TRUE(result.has_value() && !result->ok());
  const ClientError& e = result->error();
  EXPECT_NE(e.description.find("user:***@127.0.0.1"), std::string::npos);
  EXPECT_EQ(describe_error_chain(e).find("hunter2"), std::string::npos);
  EXPECT_EQ(e.debug.find("hunter2"), std::string::npos);
}

// Unsafe headers and unusable URLs fail at sending: nothing reaches the network.
TEST(ClientExchange, RefusesUnsafeRequestsBeforeSending) {
  ScriptServer server([](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", "")); });
  const std::string secret = "sk-VERYSECRET";
  struct Case {
    const char* name;
    std::string url;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {"CRLF in value", server.url(), {{"authorization", "Bearer " + secret + "\r\nX-Injected: 1"}}},
      {"LF in value", server.url(), {{"authorization", "Bearer " + secret + "\nX"}}},
      {"CR in value", server.url(), {{"authorization", "Bearer " + secret + "\r"}}},
      {"NUL in value", server.url(), {{"authorization", "Bearer " + secret + std::string(1, '\0')}}},
      {"space in name", server.url(), {{"x bad", secret}}},
      {"colon in name", server.url(), {{"x-a:" + secret, "v"}}},
      {"empty name", server.url(), {{"", secret}}},
      {"unparsable url", "http://[::1", {}},
      {"no scheme", "127.0.0.1:8080/v1", {}},
      {"not http", "file:///etc/passwd", {}},
      {"line break in url", "http://127.0.0.1:1/\r\nx", {}},
  };
  ClientHarness harness;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = post(c.url);
    request.headers = c.headers;
    for (bool streamed : {false, true}) {
      std::optional<ClientError> error;
      if (streamed) {
        auto result = harness.stream(request);
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->ok());
        error = result->error();
      } else {
        auto result = harness.send(request);
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->ok());
        error = result->error();
      }
      EXPECT_FALSE(error->connect);
      EXPECT_FALSE(error->timeout);
      EXPECT_FALSE(error->body);
      EXPECT_TRUE(error->description.starts_with("error sending request for url ("));
      EXPECT_EQ(error->description.find('\n'), std::string::npos);
      EXPECT_FALSE(error->causes.empty());
      EXPECT_EQ(describe_error_chain(*error).find(secret), std::string::npos);
      EXPECT_EQ(error->debug.find(secret), std::string::npos);
    }
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(ClientExchange, DroppingTheBodyCancelsTheTransfer) {
  Gate closed;
  ScriptServer server([&](ServerTurn& ex) {
    ex.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    if (ex.wait_peer_close()) closed.open();
  });
  ClientHarness harness;
  auto result = harness.stream(post(server.url()));
  ASSERT_TRUE(result.has_value() && result->ok());
  std::unique_ptr<Body> body = std::move(result->value().body);
  BodyItem first = next_item(*body);
  ASSERT_EQ(first.kind, Kind::Chunk);
  // Dropped from a thread of its own, while a wake-up is registered.
  EXPECT_EQ(body->pull([] { ADD_FAILURE() << "woken after the body was dropped"; }).kind,
            Kind::NotReady);
  std::thread([b = std::move(body)]() mutable { b.reset(); }).join();
  EXPECT_TRUE(closed.wait());
}

TEST(ClientExchange, SlowConsumerKeepsTheQueueBounded) {
  constexpr std::size_t kTotal = 10 * 1024 * 1024;
  const auto pattern = [](std::size_t i) { return static_cast<char>('a' + i % 23); };
  ScriptServer server([&](ServerTurn& ex) {
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string block(64 * 1024, '\0');
    for (std::size_t offset = 0; offset < kTotal; offset += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern(offset + i);
      if (!ex.send(block)) return;
    }
  });
  ClientHarness harness;
  auto result = harness.stream(post(server.url()));
  ASSERT_TRUE(result.has_value() && result->ok());
  auto* body = dynamic_cast<StreamBody*>(result->value().body.get());
  ASSERT_NE(body, nullptr);

  std::size_t received = 0;
  std::size_t largest_backlog = 0;
  bool intact = true;
  BodyItem item;
  do {
    // Let the transfer run ahead of the consumer as far as it will go.
    for (int i = 0; i < 200 && body->buffered_bytes() < kBodyQueueLimit / 2; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(5ms);
    largest_backlog = std::max(largest_backlog, body->buffered_bytes());
    ASSERT_LE(body->buffered_bytes(), kBodyQueueLimit);
    while ((item = next_item(*body)).kind == Kind::Chunk) {
      for (std::size_t i = 0; i < item.data.size() && intact; ++i) {
        intact = item.data[i] == pattern(received + i);
      }
      received += item.data.size();
      if (body->buffered_bytes() == 0) break;
    }
  } while (item.kind == Kind::Chunk);
  EXPECT_EQ(item.kind, Kind::End);
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
  EXPECT_GE(largest_backlog, kBodyQueueLimit / 2);  // the bound was actually reached
}

TEST(ClientExchange, ReusesTheConnection) {
  ScriptServer server([](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", "again")); });
  ClientHarness harness;
  for (int i = 0; i < 2; ++i) {
    auto result = harness.send(post(server.url()));
    ASSERT_TRUE(result.has_value() && result->ok());
    EXPECT_EQ(result->value().body, "again");
  }
  {
    auto result = harness.stream(post(server.url()));
    ASSERT_TRUE(result.has_value() && result->ok());
    EXPECT_EQ(drain(*result->value().body).joined(), "again");
  }
  EXPECT_EQ(server.connections(), 1);
  for (const ReceivedRequest& r : server.requests()) EXPECT_EQ(r.connection, 0);
}

TEST(ClientExchange, ConcurrentCallsFromManyThreads) {
  ScriptServer server([](ServerTurn& ex) {
    ex.send(ScriptServer::response(200, "OK", "echo:" + ex.request().body));
  });
  ClientHarness harness;
  std::atomic<int> correct{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        if (t % 2 == 0) {
          auto result = harness.send(post(server.url(), body));
          if (result && result->ok() && result->value().body == "echo:" + body) ++correct;
        } else {
          auto result = harness.stream(post(server.url(), body));
          if (result && result->ok() && drain(*result->value().body).joined() == "echo:" + body) {
            ++correct;
          }
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(correct.load(), 30);
}

}  // namespace
}  // namespace korvalin::http_client::testing
