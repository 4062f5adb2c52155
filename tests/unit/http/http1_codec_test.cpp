// The HTTP/1.1 codec driven with scripted bytes: what requests and refusals come out of a byte
// stream however it is cut, the limits, the keep-alive rules, and the bytes of the answers.
#include "http/http1_codec.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/limits.h"

namespace korvalin::http {
namespace {

using Event = Http1Codec::Event;

// A request as one comparable line.
std::string describe(const Request& r) {
  std::string out = fmt::format("{} {}", r.method, r.path);
  for (const auto& [name, value] : r.headers) out += fmt::format(" [{}={}]", name, value);
  out += r.body_too_large ? " too-large" : fmt::format(" body={}", r.body);
  return out;
}

// Feeds `input` in the given pieces, as a session would: unconsumed bytes stay and new ones are
// appended. Stops at a refusal or at a request after which the connection closes.
struct Fed {
  std::vector<std::string> events;  // "continue", "request <describe> [close]", "refused <status>"
  std::vector<Request> requests;
  std::string left;  // bytes never consumed
  bool ended = false;
};

Fed feed_pieces(Http1Codec& codec, const std::vector<std::string_view>& pieces) {
  Fed fed;
  for (std::string_view piece : pieces) {
    fed.left += piece;
    while (!fed.ended) {
      const auto step = codec.receive(fed.left);
      EXPECT_LE(step.consumed, fed.left.size());
      fed.left.erase(0, step.consumed);
      if (step.event == Event::NeedMore) break;
      if (step.event == Event::HeadDone) {
        if (codec.expects_continue()) fed.events.push_back("continue");
      } else if (step.event == Event::Request) {
        fed.requests.push_back(codec.take_request());
        fed.events.push_back("request " + describe(fed.requests.back()) +
                             (codec.closes_after_answer() ? " close" : ""));
        fed.ended = codec.closes_after_answer();
      } else {
        fed.events.push_back(fmt::format("refused {}", codec.refusal_status()));
        fed.ended = true;
      }
    }
  }
  return fed;
}

Fed feed(std::string_view input, std::vector<std::size_t> cuts = {}) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    pieces.push_back(input.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(input.substr(from));
  Http1Codec codec;
  return feed_pieces(codec, pieces);
}

std::string flatten(GatherBuffer& out) {
  std::string s;
  for (std::string_view piece : out.pieces()) s += piece;
  return s;
}

// A codec that has just taken the request in `head`.
struct Answering {
  explicit Answering(std::string_view head) {
    const auto step = codec.receive(head);
    EXPECT_EQ(step.event, Event::Request);
    EXPECT_EQ(step.consumed, head.size());
    request = codec.take_request();
  }
  Http1Codec codec;
  Request request;
  GatherBuffer out;
};

// The codec frames what it is given and never pulls: a streamed answer needs a source only.
struct NoBody : BodySource {
  BodyItem pull(std::function<void()>) override { return {}; }
};

Response streamed() {
  Response r;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.stream = std::make_shared<NoBody>();
  return r;
}

// --- input -------------------------------------------------------------------------------

TEST(Http1Codec, AnyCutOfTheInputGivesWhatTheWholeGives) {
  const std::string pipelined_post =
      "POST /v1/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /health HTTP/1.1\r\nhost: x\r\n\r\n";
  const struct {
    std::string input;
    std::vector<std::string> events;
  } cases[] = {
      {"GET /health?full=1 HTTP/1.1\r\nHost: a\r\nX-Trace: Mixed Case\r\n\r\n",
       {"request GET /health [host=a] [x-trace=Mixed Case] body="}},
      {pipelined_post,
       {"request POST /v1/chat [host=x] [content-length=5] body=hello",
        "request GET /health [host=x] body="}},
      {"POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nx-trailer: 1\r\n\r\nGET /n HTTP/1.1\r\nHost: x\r\n\r\n",
       // Trailer fields come after the head was taken: they are not kept.
       {"request POST /c [host=x] [transfer-encoding=chunked] body=hello world",
        "request GET /n [host=x] body="}},
      {"PUT /u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       {"continue", "request PUT /u [host=x] [expect=100-continue] [content-length=2] body=ok"}},
      {"GET /old HTTP/1.0\r\n\r\nGET /never HTTP/1.0\r\n\r\n", {"request GET /old body= close"}},
      {"POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 9999999\r\n\r\nabc",
       {"request POST /big [host=x] [content-length=9999999] too-large close"}},
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       {"request GET /a [host=x] body=", "refused 400"}},
      {"GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", {"refused 400"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Fed whole = feed(c.input);
    EXPECT_EQ(whole.events, c.events);
    for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
      EXPECT_EQ(feed(c.input, {cut}).events, whole.events) << "cut at " << cut;
    }
    std::vector<std::size_t> every(c.input.size() - 1);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i + 1;
    const Fed bytewise = feed(c.input, every);
    EXPECT_EQ(bytewise.events, whole.events);
    EXPECT_EQ(bytewise.left, whole.left);
  }
}

// RFC 9112: exactly one Host field on HTTP/1.1 (at most one before it), and an absolute-form
// target's authority in its place, so that the host check sees where the request is addressed.
TEST(Http1Codec, HostIsOneFieldOrTheTargetsAuthority) {
  const struct {
    const char* input;
    const char* outcome;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "refused 400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "refused 400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: y\r\nhost: b\r\n\r\n", "refused 400"},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "request GET / [host=] body="},
      {"GET / HTTP/1.0\r\n\r\n", "request GET / body= close"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "refused 400"},
      {"GET http://localhost:8080/v1/models?x=1 HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       "request GET /v1/models [host=localhost:8080] body="},
      {"GET HTTPS://user:pw@Evil.Example:443?q HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "request GET / [host=Evil.Example:443] body="},
      {"GET http://localhost/ HTTP/1.1\r\n\r\n", "refused 400"},
      {"GET http://a.example/x HTTP/1.0\r\n\r\n", "request GET /x [host=a.example] body= close"},
      // A field of the trailer section is not a field of the request.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: a\r\n\r\n", "refused 400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: b\r\n\r\n",
       "request POST / [host=a] [transfer-encoding=chunked] body="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string input = c.input;
    const Fed whole = feed(input);
    EXPECT_EQ(whole.events, std::vector<std::string>{c.outcome});
    std::vector<std::size_t> every(input.size() - 1);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i + 1;
    EXPECT_EQ(feed(input, every).events, whole.events);
  }
}

TEST(Http1Codec, PipelinedBytesAreLeftForTheNextRequest) {
  Http1Codec codec;
  const std::string first = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string both = first + "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  auto step = codec.receive(both);
  ASSERT_EQ(step.event, Event::Request);
  EXPECT_EQ(step.consumed, first.size());
  EXPECT_EQ(codec.take_request().path, "/a");
  step = codec.receive(std::string_view(both).substr(first.size()));
  ASSERT_EQ(step.event, Event::Request);
  EXPECT_EQ(codec.take_request().path, "/b");
}

// The session fires a request's signal when its client leaves; a signal fired for one request
// must never be the one a later request on the connection carries.
TEST(Http1Codec, EachRequestCarriesItsOwnCancelSignal) {
  Http1Codec codec;
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::shared_ptr<CancelSignal>> signals;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(codec.receive(request).event, Event::Request);
    signals.push_back(codec.take_request().cancel);
    ASSERT_TRUE(signals.back());
    EXPECT_FALSE(signals.back()->fired());
    signals.back()->fire();
  }
  EXPECT_NE(signals[0], signals[1]);
}

TEST(Http1Codec, HeadStopsBeforeTheBodyAndSaysWhetherTheClientWaits) {
  const struct {
    const char* head;
    bool expects_continue;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect:  100-Continue \r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n", true},
      // An HTTP/1.0 client never waits for it.
      {"POST / HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Http1Codec codec;
    const std::string input = std::string(c.head) + "abc";
    const auto step = codec.receive(input);
    ASSERT_EQ(step.event, Event::HeadDone);
    EXPECT_EQ(step.consumed, input.size() - 3);
    EXPECT_EQ(codec.expects_continue(), c.expects_continue);
  }
  // No body to wait for: the request is complete with its head.
  EXPECT_EQ(feed("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n").events,
            std::vector<std::string>{"request POST / [host=x] [content-length=0] [expect=100-continue] body="});
}

TEST(Http1Codec, TransferCodingOtherThanOneChunkedIsRefused) {
  const struct {
    const char* fields;
    const char* outcome;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", "request"},
      {"transfer-encoding:  CHUNKED \r\n", "request"},
      {"Transfer-Encoding: gzip\r\n", "refused 400"},
      {"Transfer-Encoding: gzip, chunked\r\n", "refused 400"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "refused 400"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "refused 400"},
      {"Transfer-Encoding: chunked\r\nX-Other: y\r\nTransfer-Encoding: chunked\r\n", "refused 400"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", "refused 400"},
      {"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "refused 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const Fed fed = feed(fmt::format("POST / HTTP/1.1\r\nHost: x\r\n{}\r\n2\r\nok\r\n0\r\n\r\n", c.fields));
    ASSERT_EQ(fed.events.size(), 1u);
    EXPECT_EQ(fed.events[0].substr(0, std::string_view(c.outcome).size()), c.outcome);
  }
}

TEST(Http1Codec, MalformedRequestsAreRefusedAndCloseTheConnection) {
  const char* cases[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const char* input : cases) {
    SCOPED_TRACE(input);
    Http1Codec codec;
    const Fed fed = feed_pieces(codec, {input});
    EXPECT_EQ(fed.events, std::vector<std::string>{"refused 400"});
    EXPECT_TRUE(codec.closes_after_answer());
    GatherBuffer out;
    codec.encode_refusal(out);
    EXPECT_EQ(flatten(out),
              "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    // Nothing more is taken once refused.
    EXPECT_EQ(codec.receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n").consumed, 0u);
  }
  // After a partial head Beast parses on only once "\r\n\r\n" has arrived: a head that ends
  // in a bare LF is refused when it comes whole, and waited on when it was cut.
  const std::string bare_lf = "GET / HTTP/1.1\r\nHost: x\n\r\n";
  EXPECT_EQ(feed(bare_lf).events, std::vector<std::string>{"refused 400"});
  EXPECT_TRUE(feed(bare_lf, {20}).events.empty());
}

TEST(Http1Codec, HeadOverTheLimitIsRefusedWith431) {
  const std::string big_field =
      "GET / HTTP/1.1\r\nHost: x\r\nx-big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n";
  const std::string line = "x-pad: " + std::string(1000, 'p') + "\r\n";
  std::string fits = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (fits.size() + line.size() + 2 < kMaxHeaderBytes) fits += line;
  std::string over = fits;
  while (over.size() < kMaxHeaderBytes + 2 * line.size()) over += line;
  fits += "\r\n";
  over += "\r\n";

  EXPECT_EQ(feed(fits).requests.size(), 1u);
  const std::vector<std::string> refused{"refused 431"};
  EXPECT_EQ(feed(over).events, refused);
  EXPECT_EQ(feed(big_field).events, refused);
  // A field is taken whole or not at all, so however it arrives it stays over the limit.
  EXPECT_EQ(feed(big_field, {100, big_field.size() / 2}).events, refused);
  // A head that never ends is refused as soon as it passes the limit.
  EXPECT_EQ(feed(big_field.substr(0, big_field.size() - 4)).events, refused);
  // Beast takes the complete fields of each call and judges only what one call leaves
  // unparsed; the fields taken by earlier calls count all the same.
  EXPECT_EQ(feed(over, {over.size() / 2}).events, refused);
  EXPECT_EQ(feed(over, {1000, 30'000, 60'000}).events, refused);

  Http1Codec codec;
  feed_pieces(codec, {over});
  GatherBuffer out;
  codec.encode_refusal(out);
  EXPECT_EQ(flatten(out), "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n"
                          "connection: close\r\n\r\n");
}

// Feeds `input` in pieces of `piece` bytes, as a session reading that much at a time would,
// until the codec refuses, takes a request or the input ends. Returns the events and the most
// the caller ever had to hold unconsumed.
struct Held {
  std::vector<std::string> events;
  std::size_t most_held = 0;
  std::size_t fed = 0;  // bytes handed over before the outcome
};

Held feed_held(std::string_view input, std::size_t piece) {
  Http1Codec codec;
  Held held;
  std::string left;
  while (held.fed < input.size() && held.events.empty()) {
    const std::string_view next = input.substr(held.fed, piece);
    left += next;
    held.fed += next.size();
    held.most_held = std::max(held.most_held, left.size());
    for (;;) {
      const auto step = codec.receive(left);
      left.erase(0, step.consumed);
      if (step.event == Event::NeedMore) break;
      if (step.event == Event::Refused) {
        held.events.push_back(fmt::format("refused {}", codec.refusal_status()));
        break;
      }
      if (step.event == Event::Request) {
        held.events.push_back("request " + describe(codec.take_request()));
        break;
      }
    }
  }
  return held;
}

// Bytes that never finish what they start, however long the client goes on.
std::string endless(std::string_view start, char fill) {
  return std::string(start) + std::string(1 << 20, fill);
}

TEST(Http1Codec, WholeHeadIsLimitedHoweverItArrives) {
  // A head of exactly `size` bytes, request line and blank line included, of 100-byte fields.
  const auto head_of = [](std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    const std::string field = "x-f: " + std::string(93, 'f') + "\r\n";
    while (head.size() + field.size() + 2 <= size) head += field;
    head += "x-g: " + std::string(size - head.size() - 9, 'g') + "\r\n\r\n";
    EXPECT_EQ(head.size(), size);
    return head;
  };
  const struct {
    std::size_t size;
    const char* outcome;
  } cases[] = {{kMaxHeaderBytes, "request GET /"}, {kMaxHeaderBytes + 1, "refused 431"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string head = head_of(c.size);
    for (const std::size_t piece : {head.size(), std::size_t{100}, std::size_t{4096},
                                    std::size_t{65'536}, std::size_t{1}}) {
      SCOPED_TRACE(piece);
      const Held held = feed_held(head, piece);
      ASSERT_EQ(held.events.size(), 1u);
      EXPECT_TRUE(held.events[0].starts_with(c.outcome)) << held.events[0];
    }
  }
  // Fields that never end in a blank line are refused once the head passes the limit; what the
  // caller holds meanwhile stays under it plus one read.
  std::string fields;
  while (fields.size() < (1u << 20)) fields += "x-f: " + std::string(93, 'f') + "\r\n";
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{16'384}}) {
    SCOPED_TRACE(piece);
    const Held held = feed_held("GET / HTTP/1.1\r\nHost: x\r\n" + fields, piece);
    EXPECT_EQ(held.events, std::vector<std::string>{"refused 431"});
    EXPECT_LE(held.fed, kMaxHeaderBytes + piece);
    EXPECT_LT(held.most_held, kMaxHeaderBytes + piece);
  }
}

TEST(Http1Codec, ChunkSizeLineIsLimited) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A chunk-size line with an extension, `size` bytes with its CRLF.
  const auto line = [](std::size_t size) { return "1;e=" + std::string(size - 6, 'e') + "\r\n"; };
  const std::string request = "request POST / [host=x] [transfer-encoding=chunked] body=";
  const struct {
    const char* name;
    std::string body;
    std::string outcome;
  } cases[] = {
      {"first line at the limit", line(kMaxChunkLineBytes) + "a\r\n0\r\n\r\n", request + "a"},
      {"first line over it", line(kMaxChunkLineBytes + 1) + "a\r\n0\r\n\r\n", "refused 400"},
      // A later line counts with the CRLF that closes the previous chunk's data.
      {"later line at the limit", "1\r\na\r\n" + line(kMaxChunkLineBytes - 2) + "b\r\n0\r\n\r\n",
       request + "ab"},
      {"later line over it", "1\r\na\r\n" + line(kMaxChunkLineBytes - 1) + "b\r\n0\r\n\r\n",
       "refused 400"},
      {"last chunk line over it", "0;e=" + std::string(kMaxChunkLineBytes, 'e') + "\r\n\r\n",
       "refused 400"},
      // Chunk data of any size passes; only the lines are limited.
      {"large chunk", "10000\r\n" + std::string(0x10000, 'd') + "\r\n0\r\n\r\n",
       request + std::string(0x10000, 'd')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = head + c.body;
    for (const std::size_t piece : {input.size(), std::size_t{1}, std::size_t{100},
                                    std::size_t{4096}, std::size_t{5000}}) {
      SCOPED_TRACE(piece);
      const Held held = feed_held(input, piece);
      EXPECT_EQ(held.events, std::vector<std::string>{c.outcome});
    }
  }
}

TEST(Http1Codec, EndlessChunkLineIsRefusedWithoutBeingHeld) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string inputs[] = {
      endless(head + "1;e=", 'a'),
      endless(head + "1\r\na\r\n1;e=", 'a'),  // after a first chunk
      endless(head + "1", '0'),                 // leading zeros are a line too
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(head.size(), 16));
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{65'536}}) {
      const Held held = feed_held(input, piece);
      EXPECT_EQ(held.events, std::vector<std::string>{"refused 400"});
      EXPECT_LE(held.fed, head.size() + kMaxChunkLineBytes + piece);
      EXPECT_LT(held.most_held, kMaxChunkLineBytes + piece);
    }
  }
}

TEST(Http1Codec, TrailerSectionIsLimitedLikeAHead) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The last chunk with one trailer field, `size` bytes up to its blank line.
  const auto last = [](std::size_t size) {
    return "0\r\nx-t: " + std::string(size - 12, 't') + "\r\n\r\n";
  };
  const std::string request = "request POST / [host=x] [transfer-encoding=chunked] body=";
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{65'536}, std::size_t{200'000}}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(feed_held(head + last(kMaxHeaderBytes), piece).events,
              std::vector<std::string>{request});
    EXPECT_EQ(feed_held(head + "1\r\na\r\n" + last(kMaxHeaderBytes - 2), piece).events,
              std::vector<std::string>{request + "a"});
    EXPECT_EQ(feed_held(head + last(kMaxHeaderBytes + 1), piece).events,
              std::vector<std::string>{"refused 431"});
    const Held endless_trailer = feed_held(endless(head + "0\r\nx-t: ", 't'), piece);
    EXPECT_EQ(endless_trailer.events, std::vector<std::string>{"refused 431"});
    EXPECT_LT(endless_trailer.most_held, kMaxHeaderBytes + piece);
  }
}

TEST(Http1Codec, ContentLengthOverTheCapIsAnsweredWithoutReadingTheBody) {
  Http1Codec codec;
  const std::string head = fmt::format(
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n", kMaxBodyBytes + 1);
  const auto step = codec.receive(head + "some of the body");
  ASSERT_EQ(step.event, Event::Request);  // no HeadDone: no 100 Continue is sent either
  EXPECT_EQ(step.consumed, head.size());
  const Request r = codec.take_request();
  EXPECT_TRUE(r.body_too_large);
  EXPECT_TRUE(r.body.empty());
  EXPECT_TRUE(codec.closes_after_answer());
  EXPECT_EQ(codec.receive("some of the body").consumed, 0u);
}

TEST(Http1Codec, BodyIsKeptUpToTheCapAndFlaggedPastIt) {
  const std::string at_cap(kMaxBodyBytes, 'a');
  const Fed exact =
      feed(fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", at_cap.size(), at_cap));
  ASSERT_EQ(exact.requests.size(), 1u);
  EXPECT_EQ(exact.requests[0].body, at_cap);
  EXPECT_FALSE(exact.requests[0].body_too_large);

  // A chunked body has no length to judge in advance: it passes the cap mid-body.
  const std::string half(kMaxBodyBytes / 2, 'b');
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", half.size(), half);
  const std::string input = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
                            chunk + chunk + "0\r\n\r\n";
  const std::vector<std::size_t> cuts = {input.size() / 3, input.size() / 2};
  for (const Fed& fed : {feed(input), feed(input, cuts)}) {
    EXPECT_EQ(fed.events, std::vector<std::string>{
                              "request POST / [host=x] [transfer-encoding=chunked] too-large close"});
    ASSERT_EQ(fed.requests.size(), 1u);
    EXPECT_TRUE(fed.requests[0].body.empty());
  }
}

TEST(Http1Codec, KeepAliveFollowsVersionAndConnectionHeader) {
  const struct {
    const char* head;
    bool closes;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Close\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Answering a(c.head);
    EXPECT_EQ(a.codec.closes_after_answer(), c.closes);
    const Response hi = Response::text(200, "hi");  // the output refers to its body
    EXPECT_FALSE(a.codec.encode_response(hi, a.out));
    EXPECT_EQ(flatten(a.out), fmt::format("HTTP/1.1 200 OK\r\ncontent-type: text/plain; "
                                          "charset=utf-8\r\ncontent-length: 2\r\n{}\r\nhi",
                                          c.closes ? "connection: close\r\n" : ""));
  }
}

// A stop: a connection is idle until a byte of a next request is taken; the answer to a request
// in progress says `connection: close`, and nothing pipelined after it is taken.
TEST(Http1Codec, StopMakesTheAnswerInProgressTheLast) {
  Http1Codec codec;
  EXPECT_TRUE(codec.between_requests());
  EXPECT_EQ(codec.receive("").event, Event::NeedMore);  // how a session starts each read
  EXPECT_TRUE(codec.between_requests());

  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(codec.receive(head).event, Event::HeadDone);
  EXPECT_FALSE(codec.between_requests());
  codec.stop_after_answer();
  EXPECT_EQ(codec.receive("hi").event, Event::Request);
  EXPECT_TRUE(codec.closes_after_answer());

  GatherBuffer out;
  const Response ok = Response::text(200, "ok");
  codec.encode_response(ok, out);
  EXPECT_NE(flatten(out).find("\r\nconnection: close\r\n"), std::string::npos);
  EXPECT_EQ(codec.receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n").consumed, 0u);
}

// --- output ------------------------------------------------------------------------------

TEST(Http1Codec, StreamedBodyIsChunkedAndEndsWithTheLastChunk) {
  Answering a("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  const Response r = streamed();
  ASSERT_TRUE(a.codec.encode_response(r, a.out));
  EXPECT_EQ(flatten(a.out),
            "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
  EXPECT_FALSE(a.codec.closes_after_answer());

  // Several chunks framed into one write; the data is referenced, not copied.
  const std::string first = "data: a\n\n";
  const std::string big(0x10000, 'z');
  a.out.clear();
  a.codec.encode_chunk(first, a.out);
  a.codec.encode_chunk("", a.out);
  a.codec.encode_chunk(big, a.out);
  a.codec.encode_end(a.out);
  EXPECT_EQ(flatten(a.out), "9\r\ndata: a\n\n\r\n10000\r\n" + big + "\r\n0\r\n\r\n");
  const auto pieces = a.out.pieces();
  ASSERT_EQ(pieces.size(), 5u);  // the framing between two chunks is one piece
  EXPECT_EQ(pieces[1].data(), first.data());
  EXPECT_EQ(pieces[3].data(), big.data());
}

// Plays a script of items, an empty entry standing for a pull that throws; then answers `rest`.
class ScriptedBody : public BodySource {
 public:
  ScriptedBody(std::vector<std::optional<BodyItem>> script, BodyItem rest)
      : script_(std::move(script)), rest_(std::move(rest)) {}
  BodyItem pull(std::function<void()> wake) override {
    ++pulls;
    EXPECT_TRUE(wake);
    if (next_ == script_.size()) return rest_;
    const std::optional<BodyItem>& item = script_[next_++];
    if (!item) throw std::runtime_error("source failed");
    return *item;
  }
  int pulls = 0;

 private:
  std::vector<std::optional<BodyItem>> script_;
  std::size_t next_ = 0;
  BodyItem rest_;
};

TEST(Http1Codec, WhatAStreamedBodyHasReadyIsFramedForOneWrite) {
  using Ready = Http1Codec::Ready;
  const BodyItem not_ready{BodyItem::Kind::NotReady, {}};
  const BodyItem end{BodyItem::Kind::End, {}};
  const BodyItem error{BodyItem::Kind::Error, {}};
  const auto chunk = [](std::string data) { return BodyItem{BodyItem::Kind::Chunk, std::move(data)}; };
  const std::string big(5000, 'z');  // kept as it is, not copied
  struct Case {
    const char* name;
    const char* request;
    std::vector<std::optional<BodyItem>> script;
    Ready ready;
    std::string bytes;
    int pulls;
  };
  const Case cases[] = {
      {"several ready, then a wait", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {chunk("data: a\n\n"), chunk("data: bb\n\n"), chunk(big)}, Ready::Waiting,
       "9\r\ndata: a\n\n\r\na\r\ndata: bb\n\n\r\n1388\r\n" + big + "\r\n", 4},
      {"one alone is framed at once", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {chunk("data: a\n\n")},
       Ready::Waiting, "9\r\ndata: a\n\n\r\n", 2},
      {"nothing ready", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {}, Ready::Waiting, "", 1},
      {"the end comes with the last chunks", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {chunk("x"), chunk(""), chunk("yz"), end}, Ready::End, "1\r\nx\r\n2\r\nyz\r\n0\r\n\r\n", 4},
      {"an error after data keeps the data", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {chunk("x"), error},
       Ready::Error, "1\r\nx\r\n", 2},
      {"a throwing source is an error", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {chunk("x"), std::nullopt},
       Ready::Error, "1\r\nx\r\n", 2},
      {"HTTP/1.0 gets raw bytes and no end", "GET / HTTP/1.0\r\n\r\n",
       {chunk("ab"), chunk(big), chunk("c"), end}, Ready::End, "ab" + big + "c", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answering a(c.request);
    ScriptedBody body(c.script, not_ready);
    const Ready ready = a.codec.encode_ready(body, [] { return [] {}; }, a.out);
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(flatten(a.out), c.bytes);
    EXPECT_EQ(body.pulls, c.pulls);
    // A small chunk goes into the framing around it; a large one is a piece of its own.
    const auto pieces = a.out.pieces();
    const std::size_t held = std::count_if(pieces.begin(), pieces.end(),
                                           [](std::string_view p) { return p.size() == 5000; });
    EXPECT_EQ(held, c.bytes.find(big) == std::string::npos ? 0u : 1u);
  }
}

TEST(Http1Codec, AStreamedBodyIsPulledOneBatchAhead) {
  Answering a("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ScriptedBody endless({}, {BodyItem::Kind::Chunk, std::string(1000, 'x')});
  EXPECT_EQ(a.codec.encode_ready(endless, [] { return [] {}; }, a.out), Http1Codec::Ready::Full);
  // It stops at the first pull that fills the batch.
  const std::size_t framed = 1000 + std::string_view("3e8\r\n\r\n").size();
  EXPECT_EQ(endless.pulls, static_cast<int>((kWriteBatchBytes + framed - 1) / framed));
  EXPECT_GE(a.out.size(), kWriteBatchBytes);
}

TEST(Http1Codec, Http10GetsTheRawBodyAndTheCloseEndsIt) {
  Answering a("GET /s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_FALSE(a.codec.closes_after_answer());
  ASSERT_TRUE(a.codec.encode_response(streamed(), a.out));
  a.codec.encode_chunk("data: a\n\n", a.out);
  a.codec.encode_end(a.out);
  EXPECT_EQ(flatten(a.out), "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                            "connection: close\r\n\r\ndata: a\n\n");
  EXPECT_TRUE(a.codec.closes_after_answer());
}

TEST(Http1Codec, HeadRequestGetsTheHeadAlone) {
  Answering whole("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n");
  const Response json = Response::json(200, "{\"a\":1}");
  EXPECT_FALSE(whole.codec.encode_response(json, whole.out));
  EXPECT_EQ(flatten(whole.out),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 7\r\n\r\n");

  Answering stream("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(stream.codec.encode_response(streamed(), stream.out));  // the stream is dropped
  EXPECT_EQ(flatten(stream.out), "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                 "transfer-encoding: chunked\r\n\r\n");
}

TEST(Http1Codec, ContinueAndTooLargeAnswers) {
  Http1Codec codec;
  GatherBuffer out;
  codec.encode_continue(out);
  EXPECT_EQ(flatten(out), "HTTP/1.1 100 Continue\r\n\r\n");

  // The answer to a body over the cap closes the connection even for a keep-alive client.
  Answering a(fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kMaxBodyBytes + 1));
  const Response refusal = Response::text(413, "");
  a.codec.encode_response(refusal, a.out);
  EXPECT_EQ(flatten(a.out), "HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain; "
                            "charset=utf-8\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
}

std::string head(const Response& r, std::optional<std::size_t> length, bool chunked, bool close) {
  std::string out;
  http1_head(r, length, chunked, close, out);
  return out;
}

TEST(Http1Head, FixedLengthChunkedAndClosing) {
  Response r = Response::json(200, "{}");
  r.headers.emplace_back("vary", "accept");
  EXPECT_EQ(head(r, 2, false, false),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nvary: accept\r\n"
            "content-length: 2\r\n\r\n");
  Response s;
  s.status = 502;
  s.headers.emplace_back("content-type", "text/event-stream");
  EXPECT_EQ(head(s, std::nullopt, true, true),
            "HTTP/1.1 502 Bad Gateway\r\ncontent-type: text/event-stream\r\n"
            "transfer-encoding: chunked\r\nconnection: close\r\n\r\n");
}

TEST(Http1Head, HandlerFramingHeadersAreReplaced) {
  // An upstream's own framing must not leak into ours: two lengths would be request smuggling.
  Response r;
  r.status = 404;
  r.headers = {{"content-length", "999"}, {"transfer-encoding", "chunked"},
               {"connection", "keep-alive"}, {"keep-alive", "timeout=5"}, {"x-id", "1"}};
  EXPECT_EQ(head(r, 0, false, false),
            "HTTP/1.1 404 Not Found\r\nx-id: 1\r\ncontent-length: 0\r\n\r\n");
}

TEST(Http1Head, ValuesThatWouldSplitTheHeadAreDropped) {
  Response r;
  r.status = 200;
  r.headers = {{"x-a", "abc\rinjected: yes"}, {"x-b", "abc\ninjected: yes"},
               {"x-c", std::string("abc\0def", 7)}, {"x-d", "ok"}};
  EXPECT_EQ(head(r, 0, false, false), "HTTP/1.1 200 OK\r\nx-d: ok\r\ncontent-length: 0\r\n\r\n");
}

TEST(Http1Head, StatusWithoutReasonPhrase) {
  Response r;
  r.status = 599;
  EXPECT_EQ(head(r, 0, false, false), "HTTP/1.1 599 \r\ncontent-length: 0\r\n\r\n");
}

TEST(Http1Head, AppendsToWhatIsThere) {
  std::string out = "0\r\n\r\n";
  Response r;
  r.status = 204;
  http1_head(r, std::nullopt, false, false, out);
  EXPECT_EQ(out, "0\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n");
}

}  // namespace
}  // namespace korvalin::http
