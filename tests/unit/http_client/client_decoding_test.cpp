// The client against a scripted server that compresses its answers although it was asked not to:
// what the call asks for, how a compressed body comes out (whole and streamed, decoded, its head
// describing the decoded body), how an unknown coding or corrupt data fails, and that decoding
// keeps the bounds a plain body has (the whole-body cap, the stream's queue).

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "client_harness.h"
#include "compress.h"
#include "http_client/body_queue.h"
#include "http_client/stream_body.h"

namespace korvalin::http_client::testing {
namespace {

using Kind = BodyItem::Kind;

bool has_response_header(const ResponseHead& head, std::string_view name) {
  return std::any_of(head.headers.begin(), head.headers.end(),
                     [&](const auto& field) { return field.first == name; });
}

// `body` framed with Content-Length, or in chunks of at most 1000 bytes.
std::string answer(std::string_view coding, std::string_view body, bool chunked,
                   std::string_view content_type = "application/json") {
  std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) + "\r\n";
  if (!coding.empty()) wire += "Content-Encoding: " + std::string(coding) + "\r\n";
  if (!chunked) {
    wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    wire += body;
    return wire;
  }
  wire += "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const std::string_view piece = body.substr(at, 1000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    wire += size;
    wire += piece;
    wire += "\r\n";
  }
  wire += "0\r\n\r\n";
  return wire;
}

std::string sample_text() {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "data: {\"n\":" + std::to_string(i) + "}\n\n";
  return text;
}

TEST(ClientDecoding, AsksForIdentityWhateverTheCallerSaid) {
  ScriptServer server([](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", "{}")); });
  ClientHarness harness;
  Request plain = post(server.url());
  Request asking = post(server.url());
  asking.headers.emplace_back("Accept-Encoding", "gzip, br");
  for (Request& request : {std::ref(plain), std::ref(asking)}) {
    auto result = harness.send(request);
    ASSERT_TRUE(result.has_value() && result->ok());
  }
  for (const ReceivedRequest& seen : server.requests()) {
    const auto count = std::count_if(seen.headers.begin(), seen.headers.end(),
                                      [](const auto& field) { return field.first == "accept-encoding"; });
    EXPECT_EQ(count, 1);
    EXPECT_EQ(seen.header("accept-encoding"), "identity");
  }
}

TEST(ClientDecoding, CompressedAnswersComeOutDecoded) {
  const std::string text = sample_text();
  struct Case {
    const char* coding;
    std::string body;
  };
  const Case cases[] = {
      {"gzip", compress(text, Wrapper::Gzip)},
      {"x-gzip", compress(text, Wrapper::Gzip)},
      {"deflate", compress(text, Wrapper::Zlib)},
      {"deflate", compress(text, Wrapper::Raw)},  // raw deflate under deflate's name
      {"identity", text},
  };
  for (const Case& c : cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.coding << (chunked ? " chunked" : " with length"));
      const std::string wire = answer(c.coding, c.body, chunked, "text/event-stream");
      ScriptServer server([&](ServerTurn& ex) { ex.send(wire); });
      ClientHarness harness;

      auto whole = harness.send(post(server.url()));
      ASSERT_TRUE(whole.has_value() && whole->ok());
      EXPECT_FALSE(whole->value().body_error.has_value()) << whole->value().body_error->debug;
      EXPECT_TRUE(whole->value().body == text);
      EXPECT_FALSE(has_response_header(whole->value().head, "content-encoding"));
      if (!chunked && c.body != text) {
        EXPECT_FALSE(has_response_header(whole->value().head, "content-length"));
      }
      EXPECT_TRUE(has_response_header(whole->value().head, "content-type"));

      auto streamed = harness.stream(post(server.url()));
      ASSERT_TRUE(streamed.has_value() && streamed->ok());
      EXPECT_FALSE(has_response_header(streamed->value().head, "content-encoding"));
      Drained drained = drain(*streamed->value().body);
      EXPECT_EQ(drained.last.kind, Kind::End);
      EXPECT_TRUE(drained.joined() == text);
    }
  }
}

TEST(ClientDecoding, AnUnknownCodingFailsBeforeTheHead) {
  const std::string wire = answer("br", "\x1b\x03\x00\xf8\xa5", false);
  ScriptServer server([&](ServerTurn& ex) { ex.send(wire); });
  ClientHarness harness;
  auto whole = harness.send(post(server.url()));
  auto streamed = harness.stream(post(server.url()));
  ASSERT_TRUE(whole.has_value() && streamed.has_value());
  ASSERT_FALSE(whole->ok());
  ASSERT_FALSE(streamed->ok());
  for (const ClientError& e : {whole->error(), streamed->error()}) {
    EXPECT_TRUE(e.decode);
    EXPECT_FALSE(e.connect);
    EXPECT_EQ(e.description,
              "error decoding response body: the answer is compressed with br, which korvalin does not decode (it "
              "asks for identity and decodes gzip and deflate)");
  }
}

// Corrupt data, and data cut short although the HTTP body was complete.
TEST(ClientDecoding, CorruptOrUnfinishedDataIsADecodeError) {
  const std::string text = sample_text();
  const std::string gzip = compress(text, Wrapper::Gzip);
  std::string corrupt = gzip;
  for (std::size_t i = 40; i < 60; ++i) corrupt[i] = 'x';
  struct Case {
    const char* name;
    std::string body;
    const char* said;
  };
  const Case cases[] = {
      {"corrupt", corrupt, "error decoding response body: the compressed data is corrupt ("},
      {"unfinished", gzip.substr(0, gzip.size() / 2),
       "error decoding response body: the compressed answer ended before its compressed data did"},
      {"not compressed at all", text, "error decoding response body: the compressed data is corrupt ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = answer("gzip", c.body, true);
    ScriptServer server([&](ServerTurn& ex) { ex.send(wire); });
    ClientHarness harness;

    auto whole = harness.send(post(server.url()));
    ASSERT_TRUE(whole.has_value() && whole->ok());
    ASSERT_TRUE(whole->value().body_error.has_value());
    EXPECT_TRUE(whole->value().body_error->decode);
    EXPECT_FALSE(whole->value().body_error->body);
    EXPECT_TRUE(whole->value().body_error->description.starts_with(c.said)) << whole->value().body_error->description;

    auto streamed = harness.stream(post(server.url()));
    ASSERT_TRUE(streamed.has_value() && streamed->ok());
    Drained drained = drain(*streamed->value().body);
    EXPECT_EQ(drained.last.kind, Kind::Error);
    ASSERT_TRUE(drained.error.has_value());
    EXPECT_TRUE(drained.error->decode);
    // What came before the fault was handed on as it was decoded, and nothing else.
    EXPECT_TRUE(text.starts_with(drained.joined()));
  }
}

// 64 MiB and a little of zeros, sent as some 64 KiB of gzip: collected, it is a body past the
// whole-body cap like any other, not 64 MiB held.
TEST(ClientDecoding, AnswerThatUnpacksPastTheCapFails) {
  const std::string bomb = compress(std::string(kMaxWholeBodyBytes + 1, '\0'), Wrapper::Gzip, 9);
  ASSERT_LT(bomb.size(), 100u * 1024);
  const std::string wire = answer("gzip", bomb, false);
  ScriptServer server([&](ServerTurn& ex) { ex.send(wire); });
  ClientHarness harness;
  auto whole = harness.send(post(server.url()));
  ASSERT_TRUE(whole.has_value() && whole->ok());
  ASSERT_TRUE(whole->value().body_error.has_value());
  EXPECT_TRUE(whole->value().body_error->body);
  EXPECT_FALSE(whole->value().body_error->decode);
  EXPECT_LE(whole->value().body.size(), kMaxWholeBodyBytes);
}

// A few kilobytes that unpack to 32 MiB, read slowly: the stream's queue holds no more than it
// does for a plain body, however much each compressed piece unpacks to.
TEST(ClientDecoding, SlowConsumerOfACompressedStreamKeepsTheQueueBounded) {
  constexpr std::size_t kTotal = 32 * 1024 * 1024;
  const std::string wire = answer("gzip", compress(std::string(kTotal, 'z'), Wrapper::Gzip, 9), false);
  ScriptServer server([&](ServerTurn& ex) { ex.send(wire); });
  ClientHarness harness;
  auto result = harness.stream(post(server.url()));
  ASSERT_TRUE(result.has_value() && result->ok());
  auto* body = dynamic_cast<StreamBody*>(result->value().body.get());
  ASSERT_NE(body, nullptr);

  std::size_t received = 0;
  std::size_t largest_backlog = 0;
  BodyItem item;
  do {
    for (int i = 0; i < 200 && body->buffered_bytes() < kBodyQueueLimit / 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    largest_backlog = std::max(largest_backlog, body->buffered_bytes());
    ASSERT_LE(body->buffered_bytes(), kBodyQueueLimit);
    while ((item = next_item(*body)).kind == Kind::Chunk) {
      ASSERT_LE(item.data.size(), kBodyQueueLimit);
      received += item.data.size();
      if (body->buffered_bytes() == 0) break;
    }
  } while (item.kind == Kind::Chunk);
  EXPECT_EQ(item.kind, Kind::End) << (body->error() ? body->error()->description : std::string("no error"));
  EXPECT_EQ(received, kTotal);
  EXPECT_GE(largest_backlog, kBodyQueueLimit / 2);  // the bound was actually reached
}

// Whole bodies held at once share one ceiling: a call that would pass it fails as `memory`, and
// a body counts until the caller lets its share go.
TEST(ClientDecoding, WholeBodiesShareOneCeiling) {
  const std::string body(600, 'a');
  ScriptServer server([&](ServerTurn& ex) { ex.send(ScriptServer::response(200, "OK", body)); });
  Settings settings;
  settings.whole_bodies = std::make_shared<MemoryCeiling>(1000);
  ClientHarness harness(settings);

  auto first = harness.send(post(server.url()));
  ASSERT_TRUE(first.has_value() && first->ok());
  EXPECT_FALSE(first->value().body_error.has_value());
  EXPECT_EQ(first->value().share.bytes(), body.size());
  EXPECT_EQ(settings.whole_bodies->held(), body.size());

  auto second = harness.send(post(server.url()));
  ASSERT_TRUE(second.has_value() && second->ok());
  ASSERT_TRUE(second->value().body_error.has_value());
  const ClientError& e = *second->value().body_error;
  EXPECT_TRUE(e.memory);
  EXPECT_TRUE(e.body);
  EXPECT_EQ(describe_error_chain(e),
            "error reading response body \u2192 Out of memory \u2192 whole answers in flight would hold more than "
            "1000 bytes together");
  second.reset();
  EXPECT_EQ(settings.whole_bodies->held(), body.size());  // the failed call gave its part back

  first.reset();
  EXPECT_EQ(settings.whole_bodies->held(), 0u);
  auto third = harness.send(post(server.url()));
  ASSERT_TRUE(third.has_value() && third->ok());
  EXPECT_FALSE(third->value().body_error.has_value());
  EXPECT_EQ(third->value().body, body);

  // Streamed bodies are not held whole by the client: they never count.
  auto streamed = harness.stream(post(server.url()));
  ASSERT_TRUE(streamed.has_value() && streamed->ok());
  EXPECT_EQ(drain(*streamed->value().body).joined(), body);
}

}  // namespace
}  // namespace korvalin::http_client::testing
