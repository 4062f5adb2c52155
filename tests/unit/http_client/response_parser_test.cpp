// The response head and body as the parser hands them on, from raw bytes.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "http_client/response_parser.h"

namespace korvalin::http_client {
namespace {

struct Recorder final : ResponseParser::Events {
  std::vector<ResponseHead> heads;
  std::string body;
  void on_parsed_head(ResponseHead& head, boost::beast::error_code&) override { heads.push_back(head); }
  void on_parsed_body(std::string_view data, boost::beast::error_code&) override { body.append(data); }
};

// Feeds `wire` in pieces of `step` bytes, as reads would deliver it and as the client hands them
// on (nothing until the head is admitted); false on a parse error.
bool feed(ResponseParser& parser, std::string_view wire, std::size_t step) {
  std::string pending;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    pending.append(wire.substr(at, step));
    boost::beast::error_code ec;
    if (!parser.is_header_done() && !parser.admit_head(boost::asio::buffer(pending))) continue;
    const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    if (ec && ec != boost::beast::http::error::need_more) return false;
    pending.erase(0, used);
  }
  return true;
}

TEST(ResponseParser, LowerCasedFieldsInOrderAndTheBodyWhateverTheReads) {
  const std::string head =
      "HTTP/1.1 404 Not Found\r\nContent-Type:  application/json \r\nX-Request-ID:abc\r\n"
      "set-cookie: a=1\r\nSet-Cookie: b=2\r\n";
  const Headers fields = {{"content-type", "application/json"},
                          {"x-request-id", "abc"},
                          {"set-cookie", "a=1"},
                          {"set-cookie", "b=2"}};
  struct Case {
    const char* name;
    std::string wire;
    Headers extra;  // framing fields, after the common ones
  };
  const Case cases[] = {
      {"content-length", head + "Content-Length: 10\r\n\r\n0123456789", {{"content-length", "10"}}},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6;ext=1\r\n456789\r\n0\r\n\r\n",
       {{"transfer-encoding", "chunked"}}},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.wire.size()}) {
      SCOPED_TRACE(testing::Message() << c.name << ", reads of " << step);
      Recorder events;
      ResponseParser parser(events);
      ASSERT_TRUE(feed(parser, c.wire, step));
      EXPECT_TRUE(parser.is_done());
      ASSERT_EQ(events.heads.size(), 1u);
      EXPECT_EQ(events.heads[0].status, 404);
      Headers expected = fields;
      expected.insert(expected.end(), c.extra.begin(), c.extra.end());
      EXPECT_EQ(events.heads[0].headers, expected);
      EXPECT_EQ(events.body, "0123456789");
    }
  }
}

TEST(ResponseParser, CloseDelimitedBodyEndsAtTheEof) {
  Recorder events;
  ResponseParser parser(events);
  ASSERT_TRUE(feed(parser, "HTTP/1.0 200 OK\r\n\r\nuntil the end", 4));
  EXPECT_TRUE(parser.need_eof());
  boost::beast::error_code ec;
  parser.put_eof(ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(events.body, "until the end");
  EXPECT_FALSE(parser.declared_length().has_value());
}

// Values Beast alone would refuse are handed on byte for byte; the transport decides what of
// them it relays.
TEST(ResponseParser, ControlBytesInValuesAreHandedOnAsTheyCame) {
  const std::string odd = std::string("a\0b", 3);
  const std::string wire = "HTTP/1.1 200 Fine\xff\x01\r\nX-Request-Id: abc\rinjected: yes\r\nX-Nul: " + odd +
                           "\r\nX-Latin: caf\xe9 \xff\x7f\r\nX-Folded: first\r\n   second\r\nX-Lf: a\nb\r\n"
                           "Content-Length: 2\r\n\r\n\x01\xff";
  for (std::size_t step : {std::size_t{1}, wire.size()}) {
    Recorder events;
    ResponseParser parser(events);
    ASSERT_TRUE(feed(parser, wire, step));
    ASSERT_EQ(events.heads.size(), 1u);
    EXPECT_EQ(events.heads[0].headers, (Headers{{"x-request-id", "abc\rinjected: yes"},
                                                {"x-nul", odd},
                                                {"x-latin", "caf\xe9 \xff\x7f"},
                                                {"x-folded", "first second"},
                                                {"x-lf", "a\nb"},
                                                {"content-length", "2"}}));
    EXPECT_EQ(events.body, "\x01\xff");  // the body is never touched
  }
}

// Empty lines before the status line are refused as Beast refuses them, and as soon as the
// version's bytes are in, before the rest of the head has come, however the reads fall.
TEST(ResponseParser, MalformedHeadsAreErrorsWhateverTheReads) {
  for (const char* wire :
       {"HTTP/1.1 2x0 Odd\r\n\r\n", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
        "HTTP/1.1 200 OK\r\n: empty name\r\n\r\n", "SSH-2.0-OpenSSH\r\n\r\n", "\r\nHTTP/1.1 200 OK\r\n\r\n",
        "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n"}) {
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(wire)) << ", reads of " << step);
      Recorder events;
      ResponseParser parser(events);
      EXPECT_FALSE(feed(parser, wire, step));
      EXPECT_TRUE(events.heads.empty());
    }
  }
}

// The processor time this thread spends in `work`: unlike the wall clock, it does not count the
// time other processes of a busy machine take.
template <typename Work>
std::chrono::nanoseconds thread_cpu_time(Work&& work) {
  auto now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto start = now();
  work();
  return now() - start;
}

// A head that arrives a byte at a time costs about what it costs in one read: each read's bytes
// are searched for the end of the head once, not the whole head again on every read.
TEST(ResponseParser, HeadArrivingAByteAtATimeCostsAboutWhatItCostsWhole) {
  std::string wire = "HTTP/1.1 200 OK\r\n";
  while (wire.size() < 32 * 1024 - 64) wire += "a:\r\n";  // a CR every few bytes: the search's worst case
  wire += "Content-Length: 0\r\n\r\n";
  auto cost = [&](std::size_t step) {
    auto best = std::chrono::nanoseconds::max();
    for (int run = 0; run < 3; ++run) {
      Recorder events;
      ResponseParser parser(events);
      best = std::min(best, thread_cpu_time([&] { EXPECT_TRUE(feed(parser, wire, step)); }));
      EXPECT_TRUE(parser.is_done());
      EXPECT_EQ(events.heads.size(), 1u);
    }
    return best;
  };
  const auto whole = cost(wire.size());
  const auto bytewise = cost(1);
  // Searching the whole head on every read costs some hundred times the parse itself.
  EXPECT_LT(bytewise, whole * 10) << "whole: " << whole.count() << " ns, a byte at a time: " << bytewise.count()
                                  << " ns";
}

}  // namespace
}  // namespace korvalin::http_client
