// The checks the reader makes before decoding, and their order.

#include <gtest/gtest.h>

#include <simdjson.h>

#include <string>

#include "wire/body_reader.h"

namespace korvalin::wire {
namespace {

// The smallest body that decodes: a string model and an empty messages array. The tests below pad
// it or pair it with a wrong header to reach each refusal.
constexpr const char* kValid = R"({"model":"m","messages":[]})";
// Exact refusal texts for a wrong media type (415) and an over-limit body (413); RefusalOrder
// compares messages with these word for word.
const std::string k415 = "Expected request with `Content-Type: application/json`";
const std::string k413 = "Failed to buffer the request body: length limit exceeded";

TEST(BodyReader, JsonMediaTypes) {
  struct Case {
    const char* content_type;
    bool json;
  };
  // Parameters after a semicolon and spaces around the type are ignored, and names compare without
  // case. Only the application type passes, with subtype json or one ending in +json that has
  // something before the plus. A CR LF inside the value or a 0xff byte in a parameter refuses it.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=UTF-8", true},
      {"Application/JSON", true},
      {" application/json ", true},
      {"application/json ; charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"application/merge-patch+JSON; x=y", true},
      {"text/plain", false},
      {"text/json", false},
      {"text/plain+json", false},
      {"", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/+json", false},
      {"application /json", false},
      {"application/js on", false},
      {"application/json\r\nx-injected: 1", false},
      {"application/json; charset=\xff", false},
      {"json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_json_media_type(c.content_type), c.json) << c.content_type;
}

TEST(BodyReader, RefusalOrder) {
  struct Case {
    std::optional<std::string_view> content_type;
    std::string body;
    bool too_large;
    int status;
    std::string message;
  };
  // Each case trips more than one check where it can, so the status shows which check runs first:
  // media type, then size, then JSON syntax (400), then shape (422). The size refusal comes from
  // the too_large flag or from a body one byte past kMaxBodyBytes.
  const Case cases[] = {
      {std::nullopt, kValid, false, 415, k415},
      {"text/plain", kValid, false, 415, k415},
      {"text/plain", "not json", true, 415, k415},  // the type is checked before the size
      {"application/json", kValid, true, 413, k413},
      {"application/json", "not json", true, 413, k413},  // the size before the content
      {"application/json", std::string(kMaxBodyBytes + 1, ' '), false, 413, k413},
      {"application/json", "", false, 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"application/json", R"({"model": 5})", false, 422,
       "Failed to deserialize the JSON body into the target type: model: invalid type: integer `5`, expected a "
       "string at line 1 column 11"},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    // body is a fresh copy each round because read_json_body may pad it in place.
    auto result = read_json_body(c.content_type, body, c.too_large);
    ASSERT_FALSE(result.ok()) << c.body.substr(0, 40);
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(BodyReader, BodyAtTheLimitIsDecoded) {
  std::string body = kValid;
  // Spaces go in before the closing brace, so the JSON stays valid while its size reaches exactly
  // kMaxBodyBytes: the limit itself is allowed, and only one byte more is refused.
  body.insert(body.size() - 1, kMaxBodyBytes - body.size(), ' ');
  ASSERT_EQ(body.size(), kMaxBodyBytes);
  // A vendor subtype ending in +json also passes the type check.
  auto result = read_json_body("application/vnd.openai+json", body, false);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->model, "m");
}

TEST(BodyReader, BodyIsPaddedInPlaceAndKeepsItsText) {
  std::string body = kValid;
  // Asks the string to drop its spare capacity, so any padding the parser needs must come from
  // read_json_body.
  body.shrink_to_fit();
  auto result = read_json_body("application/json", body, false);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(body, kValid);
  // The text is unchanged; only the capacity grows to at least the simdjson padding past the size.
  EXPECT_GE(body.capacity(), body.size() + simdjson::SIMDJSON_PADDING);
}

TEST(BodyReader, DecodesWithoutPaddingToo) {
  // decode_chat_request on a body that was not padded copies instead of reading past it.
  std::string body = kValid;
  body.shrink_to_fit();
  auto result = decode_chat_request(body);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->model, "m");
}

// A failure while the body is read from the connection is a 400. Its message puts the transport's
// reason after the same prefix as the 413 text.
TEST(BodyReader, TransportFailure) {
  DecodeRefusal r = body_read_failure("connection reset");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message, "Failed to buffer the request body: connection reset");
}

}  // namespace
}  // namespace korvalin::wire
