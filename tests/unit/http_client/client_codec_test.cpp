// The client codec driven with scripted bytes: the request heads it writes, the steps an answer
// comes back as however its bytes are cut, the limits, whether the connection is kept, what a
// close means at each point of an answer, and when a request may go out a second time.

#include "http_client/client_codec.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvalin::http_client {
namespace {

using Event = ClientCodec::Event;
using Method = OutgoingRequest::Method;

Url url(const char* text) { return parse_url(text).value(); }

// The steps of an answer as one comparable line. Consecutive body pieces are joined, so that the
// line does not depend on how the bytes were cut.
struct Fed {
  std::vector<std::string> steps;
  std::string left;  // bytes never consumed
};

void note(Fed& fed, std::string step) {
  if (step.starts_with("body ") && !fed.steps.empty() && fed.steps.back().starts_with("body ")) {
    fed.steps.back() += step.substr(5);
    return;
  }
  fed.steps.push_back(std::move(step));
}

std::string describe(ClientCodec& codec, const ClientCodec::Step& step) {
  switch (step.event) {
    case Event::NeedMore: return "need-more";
    case Event::Interim: return "interim";
    case Event::Head: return fmt::format("head {}", codec.head().status);
    case Event::Body: return fmt::format("body {}", step.body);
    case Event::Done: return step.reusable ? "done keep" : "done close";
    case Event::Fail: {
      const TransferFailure& f = codec.failure();
      return fmt::format("fail {}{}: {}", static_cast<int>(f.code), f.refused ? " refused" : "", f.detail);
    }
  }
  return "?";
}

// Feeds the pieces one after the other, as the exchange does: unconsumed bytes stay and new ones
// are appended. `close` ends the input after the last piece: "eof" or "reset".
Fed feed_pieces(ClientCodec& codec, const std::vector<std::string_view>& pieces, std::string_view close = "") {
  Fed fed;
  std::string pending;
  bool ended = false;
  for (std::size_t i = 0; i < pieces.size() && !ended; ++i) {
    pending.append(pieces[i]);
    for (;;) {
      const ClientCodec::Step s = codec.receive(pending);
      if (s.event != Event::NeedMore) note(fed, describe(codec, s));
      pending.erase(0, s.consumed);
      if (s.event == Event::NeedMore) break;
      if (s.event == Event::Done || s.event == Event::Fail) {
        ended = true;
        break;
      }
    }
  }
  if (!ended && !close.empty()) note(fed, describe(codec, codec.end_of_input(close == "eof", "Connection reset by peer")));
  fed.left = pending;
  return fed;
}

// `wire` in pieces of `step` bytes; 0: whole.
Fed feed(ClientCodec& codec, std::string_view wire, std::size_t step = 0, std::string_view close = "") {
  std::vector<std::string_view> pieces;
  if (step == 0) step = wire.size() ? wire.size() : 1;
  for (std::size_t at = 0; at < wire.size(); at += step) pieces.push_back(wire.substr(at, step));
  return feed_pieces(codec, pieces, close);
}

std::string joined(const std::vector<std::string>& steps) {
  std::string out;
  for (const std::string& s : steps) out += (out.empty() ? "" : " | ") + s;
  return out;
}

// A codec that has sent a POST (or the given method) and awaits its answer.
void begin(ClientCodec& codec, Method method = Method::Post) {
  static const Url target = url("http://api.example/v1");
  static const Request request;
  std::string head;
  codec.begin(OutgoingRequest{method, target, request}, head);
}

TEST(ClientCodec, WritesTheRequestHead) {
  const Url plain = url("http://api.example:8080/v1/chat?x=1");
  const Url with_user = url("http://me:s%65cret@api.example/v1");
  struct Case {
    const char* name;
    Method method;
    const Url& url;
    Headers headers;
    bool absolute_form;
    const char* proxy_authorization;
    bool send_credentials;
    std::vector<std::string> credential_headers;
    const char* expected;
  };
  const Case cases[] = {
      {"a POST as given", Method::Post, plain, {{"content-type", "application/json"}, {"X-Empty", ""}}, false, "",
       true, {},
       "POST /v1/chat?x=1 HTTP/1.1\r\nHost: api.example:8080\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
       "content-type: application/json\r\nX-Empty:\r\nContent-Length: 4\r\n\r\n"},
      {"the caller's Host, Accept and Content-Length stay; its Accept-Encoding does not", Method::Post, plain,
       {{"HOST", "h"}, {"accept", "text/plain"}, {"Accept-Encoding", "gzip"}, {"content-length", "4"}}, false, "",
       true, {},
       "POST /v1/chat?x=1 HTTP/1.1\r\nAccept-Encoding: identity\r\nHOST: h\r\naccept: text/plain\r\n"
       "content-length: 4\r\n\r\n"},
      {"a GET after a redirect: no body, no length", Method::Get, plain, {{"Content-Length", "4"}}, false, "", true,
       {}, "GET /v1/chat?x=1 HTTP/1.1\r\nHost: api.example:8080\r\nAccept: */*\r\nAccept-Encoding: identity\r\n\r\n"},
      {"HEAD: no body, no length", Method::Head, plain, {}, false, "", true, {},
       "HEAD /v1/chat?x=1 HTTP/1.1\r\nHost: api.example:8080\r\nAccept: */*\r\nAccept-Encoding: identity\r\n\r\n"},
      {"the URL's credentials", Method::Post, with_user, {}, false, "", true, {},
       "POST /v1 HTTP/1.1\r\nHost: api.example\r\nAuthorization: Basic bWU6c2VjcmV0\r\nAccept: */*\r\n"
       "Accept-Encoding: identity\r\nContent-Length: 4\r\n\r\n"},
      {"the caller's Authorization wins over the URL's", Method::Post, with_user, {{"Authorization", "Bearer k"}},
       false, "", true, {},
       "POST /v1 HTTP/1.1\r\nHost: api.example\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
       "Authorization: Bearer k\r\nContent-Length: 4\r\n\r\n"},
      {"to another origin the credentials stay behind, marked ones too", Method::Post, with_user,
       {{"Authorization", "Bearer k"}, {"Cookie", "a=1"}, {"x-api-key", "k"}, {"X-Own-Key", "k"}, {"x-kept", "1"}},
       false, "", false, {"x-own-key"},
       "POST /v1 HTTP/1.1\r\nHost: api.example\r\nAccept: */*\r\nAccept-Encoding: identity\r\nx-kept: 1\r\n"
       "Content-Length: 4\r\n\r\n"},
      {"through an HTTP proxy", Method::Post, plain, {}, true, "Basic cDpx", true, {},
       "POST http://api.example:8080/v1/chat?x=1 HTTP/1.1\r\nHost: api.example:8080\r\n"
       "Proxy-Authorization: Basic cDpx\r\nAccept: */*\r\nAccept-Encoding: identity\r\nContent-Length: 4\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.headers = c.headers;
    request.body = "{ok}";
    request.credential_headers = c.credential_headers;
    ClientCodec codec;
    std::string head = "left from the last request";
    codec.begin(OutgoingRequest{c.method, c.url, request, c.absolute_form, c.proxy_authorization,
                                c.send_credentials},
                head);
    EXPECT_EQ(head, c.expected);
  }
}

TEST(ClientCodec, WritesTheConnectHead) {
  std::string head;
  encode_connect_head("api.example:443", "", head);
  EXPECT_EQ(head, "CONNECT api.example:443 HTTP/1.1\r\nHost: api.example:443\r\n\r\n");
  head.clear();
  encode_connect_head("[::1]:443", "Basic cDpx", head);
  EXPECT_EQ(head, "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic cDpx\r\n\r\n");
}

// Each answer fed whole, a byte at a time and cut at every point gives the same steps.
TEST(ClientCodec, AnswersComeBackAsTheSameStepsHoweverTheBytesAreCut) {
  auto interims = [](int count) {
    std::string wire;
    for (int i = 0; i < count; ++i) {
      wire += i % 2 ? "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
    }
    return wire;
  };
  auto repeated = [](std::string_view step, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += std::string(step) + " | ";
    return out;
  };
  struct Case {
    const char* name;
    std::string wire;
    const char* close;  // how the input ends after the wire: "", "eof" or "reset"
    std::string expected;
    Method method = Method::Post;
  };
  const std::string big_head = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(32 * 1024, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", "head 200 | body hello | done keep"},
      {"chunked, with extensions and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=1\r\nhe\r\n3\r\nllo\r\n0\r\nX-T: 1\r\n\r\n", "",
       "head 200 | body hello | done keep"},
      {"chunked, nothing but the last chunk and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n", "", "head 200 | done keep"},
      {"chunked, a first chunk line too short for the parser, then the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\xff", "eof",
       "head 200 | fail 18: transfer closed with outstanding read data remaining"},
      {"chunked, a bad first chunk line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\xffxy", "",
       "head 200 | fail 8: bad line ending"},
      {"chunked, a first chunk of data starting with 0",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n0k\r\n0\r\n\r\n", "", "head 200 | body 0k | done keep"},
      {"until the close", "HTTP/1.1 200 OK\r\n\r\nhello", "eof", "head 200 | body hello | done close"},
      {"until the close, cut by a reset", "HTTP/1.1 200 OK\r\n\r\nhello", "reset",
       "head 200 | body hello | fail 56: Recv failure: Connection reset by peer"},
      {"an empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", "head 200 | done keep"},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "", "head 200 | body ok | done close"},
      {"connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", "",
       "head 200 | body ok | done close"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "", "head 204 | done keep"},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "",
       "head 304 | done keep"},
      {"no answer to HEAD has a body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "", "head 200 | done keep",
       Method::Head},
      {"interim answers before the final one", interims(2) + "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx",
       "", "interim | interim | head 404 | body x | done keep"},
      {"as many interim answers as taken", interims(8) + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "",
       repeated("interim", 8) + "head 200 | done keep"},
      {"one interim answer more", interims(9) + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "",
       repeated("interim", 8) + "fail 8 refused: the upstream sent more than 8 interim (1xx) answers"},
      {"101 is no final answer", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "",
       "fail 8 refused: the upstream answered with status 101, which is no final answer (200-599)"},
      {"000", "HTTP/1.1 000 Zero\r\nContent-Length: 0\r\n\r\n", "",
       "fail 8 refused: the upstream answered with status 0, which is no final answer (200-599)"},
      {"600", "HTTP/1.1 600 High\r\nContent-Length: 0\r\n\r\n", "",
       "fail 8 refused: the upstream answered with status 600, which is no final answer (200-599)"},
      {"599 is", "HTTP/1.1 599 Last\r\nContent-Length: 0\r\n\r\n", "", "head 599 | done keep"},
      {"a malformed head", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "", "fail 8: bad field"},
      {"a head over 32 KiB", big_head, "", "fail 8: header limit exceeded"},
      {"a malformed chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\nzz\r\n", "",
       "head 200 | body he | fail 8: bad chunk"},
      {"nothing at all", "", "eof", "fail 52: Empty reply from server"},
      {"nothing, then a reset", "", "reset", "fail 56: Recv failure: Connection reset by peer"},
      {"the head cut short", "HTTP/1.1 200 OK\r\nContent-Le", "eof",
       "fail 56: Connection died before the response head was complete"},
      {"a declared body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel", "eof",
       "head 200 | body hel | fail 18: transfer closed with 7 bytes remaining to read"},
      {"a chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel", "eof",
       "head 200 | body hel | fail 18: transfer closed with outstanding read data remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> steps = {0, 1};
    for (std::size_t cut = 2; cut < c.wire.size() && c.wire.size() < 1024; ++cut) steps.push_back(cut);
    for (std::size_t step : steps) {
      SCOPED_TRACE(testing::Message() << "pieces of " << step);
      ClientCodec codec;
      begin(codec, c.method);
      EXPECT_EQ(joined(feed(codec, c.wire, step, c.close).steps), c.expected);
    }
    // Cut once at every point, as two reads.
    for (std::size_t cut = 1; cut < c.wire.size() && c.wire.size() < 1024; ++cut) {
      SCOPED_TRACE(testing::Message() << "cut at " << cut);
      ClientCodec codec;
      begin(codec, c.method);
      const std::string_view wire = c.wire;
      EXPECT_EQ(joined(feed_pieces(codec, {wire.substr(0, cut), wire.substr(cut)}, c.close).steps), c.expected);
    }
  }
}

// Bytes after a complete answer are no answer to anything sent: the connection is not kept.
TEST(ClientCodec, BytesAfterTheAnswerCloseTheConnection) {
  ClientCodec codec;
  begin(codec);
  const Fed fed = feed(codec, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n");
  EXPECT_EQ(joined(fed.steps), "head 200 | body ok | done close");
  EXPECT_EQ(fed.left, "HTTP/1.1 200 OK\r\n");
}

TEST(ClientCodec, BodyPiecesPointIntoTheInputAndCountTowardsTheLength) {
  ClientCodec codec;
  begin(codec);
  std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello";
  ClientCodec::Step step = codec.receive(wire);
  ASSERT_EQ(step.event, Event::Head);
  EXPECT_FALSE(codec.declared_length().has_value());  // known once the body begins
  wire.erase(0, step.consumed);
  step = codec.receive(wire);
  ASSERT_EQ(step.event, Event::Body);
  EXPECT_EQ(step.body.data(), wire.data());  // not copied
  EXPECT_EQ(step.body, "hello");
  EXPECT_EQ(codec.declared_length(), 10u);
  EXPECT_EQ(codec.body_bytes(), 5u);
  wire.erase(0, step.consumed);
  EXPECT_EQ(codec.receive(wire).event, Event::NeedMore);
}

// The head is handed on as it came: names in lower case, in order, control bytes in values kept.
TEST(ClientCodec, TheFinalHeadIsHandedOnWhole) {
  ClientCodec codec;
  begin(codec);
  std::string wire = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nX-A: 1\r\n"
                     "Set-Cookie: a\r\nset-cookie: b\r\nX-Odd: a\x01z\r\nContent-Length: 0\r\n\r\n";
  ClientCodec::Step step = codec.receive(wire);
  ASSERT_EQ(step.event, Event::Interim);
  wire.erase(0, step.consumed);
  step = codec.receive(wire);
  ASSERT_EQ(step.event, Event::Head);
  EXPECT_EQ(codec.head().status, 201);
  EXPECT_EQ(codec.head().headers, (Headers{{"x-a", "1"},
                                           {"set-cookie", "a"},
                                           {"set-cookie", "b"},
                                           {"x-odd", "a\x01z"},
                                           {"content-length", "0"}}));
}

// Once an answer is done or failed nothing more is taken until the next request, and the next
// request starts afresh, but for the interim answers: they count over the whole call.
TEST(ClientCodec, EachRequestStartsAfreshButInterimAnswersCountOverTheCall) {
  ClientCodec codec;
  begin(codec);
  std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  Fed first = feed(codec, wire);
  EXPECT_EQ(joined(first.steps), "head 200 | done keep");
  std::string more = "HTTP/1.1 200 OK\r\n\r\n";
  const ClientCodec::Step again = codec.receive(more);
  EXPECT_EQ(again.event, Event::Done);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(codec.end_of_input(true, "").event, Event::Done);

  // Ended by the close after running out of bytes: later calls still repeat the end.
  begin(codec);
  std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc";
  EXPECT_EQ(joined(feed(codec, cut, 0, "eof").steps),
            "head 200 | body abc | fail 18: transfer closed with 6 bytes remaining to read");
  std::string none;
  const ClientCodec::Step after = codec.receive(none);
  EXPECT_EQ(after.event, Event::Fail);
  EXPECT_EQ(after.consumed, 0u);

  begin(codec);
  EXPECT_FALSE(codec.any_bytes());
  EXPECT_EQ(joined(feed(codec, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
                               "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n")
                       .steps),
            "interim | interim | interim | head 302 | done keep");
  begin(codec);
  std::string interims;
  for (int i = 0; i < 6; ++i) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(joined(feed(codec, interims).steps),
            "interim | interim | interim | interim | interim | fail 8 refused: the upstream sent more than 8 interim "
            "(1xx) answers");
}

// What a close means, from what had come of the answer.
TEST(ClientCodec, FailureAtClose) {
  struct Case {
    const char* name;
    ConnectionEnd end;
    std::optional<FailureCode> code;  // none: the close completes the answer
    const char* detail;
  };
  const Case cases[] = {
      {"nothing came", {true, false, false, false, std::nullopt, 0}, FailureCode::GotNothing,
       "Empty reply from server"},
      {"nothing came, the read failed", {false, false, false, false, std::nullopt, 0}, FailureCode::RecvError,
       "Recv failure: broken"},
      {"part of the head", {true, true, false, false, std::nullopt, 0}, FailureCode::RecvError,
       "Connection died before the response head was complete"},
      {"part of the head, the read failed", {false, true, false, false, std::nullopt, 0}, FailureCode::RecvError,
       "Recv failure: broken"},
      {"a body that runs to the close", {true, true, true, true, std::nullopt, 3}, std::nullopt, ""},
      {"a body that runs to the close, the read failed", {false, true, true, true, std::nullopt, 3},
       FailureCode::RecvError, "Recv failure: broken"},
      {"a declared body cut short", {true, true, true, false, 10, 4}, FailureCode::PartialFile,
       "transfer closed with 6 bytes remaining to read"},
      {"a declared body, nothing of it", {true, true, true, false, std::nullopt, 0}, FailureCode::PartialFile,
       "transfer closed with outstanding read data remaining"},
      {"a chunked body cut short", {true, true, true, false, std::nullopt, 4}, FailureCode::PartialFile,
       "transfer closed with outstanding read data remaining"},
      {"a declared body, the read failed", {false, true, true, false, 10, 4}, FailureCode::RecvError,
       "Recv failure: broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = failure_at_close(c.end, "broken");
    ASSERT_EQ(failure.has_value(), c.code.has_value());
    if (!failure) continue;
    EXPECT_EQ(failure->code, *c.code);
    EXPECT_EQ(failure->detail, c.detail);
    EXPECT_FALSE(failure->refused);
  }
}

// A request goes out a second time only on a pooled connection that failed before any byte of
// the answer, and only once.
TEST(ClientCodec, MaySendAgain) {
  struct Case {
    bool reused;
    bool sent_again;
    bool any_bytes;
    bool again;
  };
  const Case cases[] = {
      {true, false, false, true},   {true, false, true, false},  {true, true, false, false},
      {true, true, true, false},    {false, false, false, false}, {false, false, true, false},
      {false, true, false, false},  {false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reused << c.sent_again << c.any_bytes);
    EXPECT_EQ(may_send_again(c.reused, c.sent_again, c.any_bytes), c.again);
  }
}

// Whether a byte came is what decides a second sending: an answer that has begun is never sent
// for again, whatever the close.
TEST(ClientCodec, AnyByteOfTheAnswerCounts) {
  ClientCodec codec;
  begin(codec);
  std::string none;
  EXPECT_EQ(codec.receive(none).event, Event::NeedMore);
  EXPECT_FALSE(codec.any_bytes());
  std::string one = "H";
  EXPECT_EQ(codec.receive(one).event, Event::NeedMore);
  EXPECT_TRUE(codec.any_bytes());
}

}  // namespace
}  // namespace korvalin::http_client
