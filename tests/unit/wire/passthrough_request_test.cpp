// Reading the model and the stream flag of a body forwarded as it came, the refusals in the chat
// route's words, and the one rewrite such a body may get.

#include <gtest/gtest.h>

#include <simdjson.h>

#include <string>

#include "wire/body_reader.h"
#include "wire/include_usage.h"
#include "wire/passthrough_request.h"
#include "wire/replace_model.h"

namespace korvalin::wire {
namespace {

TEST(PassthroughRequest, ReadsModelStreamAndStreamOptionsOnly) {
  struct Case {
    std::string body;
    std::string model;
    bool stream;
    bool has_stream_options;
  };
  // stream_options set to null still counts as present, while stream set to null reads as false.
  // The fifth case shows that other members are not type-checked and that the first model and
  // first stream win, so the later string "no" raises nothing. Escapes in the model are unescaped.
  const Case cases[] = {
      {R"({"model":"m","input":"hi"})", "m", false, false},
      {R"({"input":[1,2,3],"stream":true,"model":"gpt-5"})", "gpt-5", true, false},
      {R"({"model":"m","stream":false,"stream_options":null})", "m", false, true},
      {R"({"model":"m","stream":null})", "m", false, false},
      // Members of any shape are not looked at; a repeated key counts by its first occurrence.
      {R"({"model":"a","tools":5,"messages":"x","model":"b","stream":true,"stream":"no"})", "a", true, false},
      {"{ \"model\" : \"\\u00e9t\\u00e9\" ,\n \"stream\" :true }", "\xc3\xa9t\xc3\xa9", true, false},
  };
  for (const Case& c : cases) {
    auto decoded = decode_passthrough_request(c.body);
    ASSERT_TRUE(decoded) << c.body << " → " << decoded.error().message;
    EXPECT_EQ(decoded->model, c.model) << c.body;
    EXPECT_EQ(decoded->stream, c.stream) << c.body;
    EXPECT_EQ(decoded->has_stream_options, c.has_stream_options) << c.body;
  }
}

TEST(PassthroughRequest, ToolsAreDeclaredByANonEmptyArrayOnly) {
  // Only a non-empty array declares tools; an empty array, null, an object or no member do not. Of
  // two tools members, the first one, which is empty, decides.
  const std::pair<const char*, bool> cases[] = {
      {R"({"model":"m","tools":[{"name":"bash"}]})", true},
      {R"({"model":"m","tools":[]})", false},
      {R"({"model":"m","tools":null})", false},
      {R"({"model":"m","tools":{"a":1}})", false},
      {R"({"model":"m"})", false},
      {R"({"model":"m","tools":[],"tools":[1]})", false},  // the first occurrence
  };
  for (const auto& [body, declares] : cases) {
    auto decoded = decode_passthrough_request(body);
    ASSERT_TRUE(decoded) << body;
    EXPECT_EQ(decoded->declares_tools, declares) << body;
  }
}

TEST(PassthroughRequest, RefusesInTheChatRoutesWords) {
  // One byte past the model name limit, so the message reports length 257.
  const std::string too_long(kMaxModelNameBytes + 1, 'm');
  struct Case {
    std::string body;
    int status;
    std::string detail;  // after the common prefix
  };
  // 400 is for text that is not well-formed JSON, and 422 for JSON of the wrong shape. Each
  // expected detail is appended to one of these fixed prefixes.
  const std::string k400 = "Failed to parse the request body as JSON: ";
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  // Columns count from 1 to the byte where the fault is seen. 13 is the closing brace of
  // {"input":"x"} and 11 is the 5 in {"model": 5]. 268 is the quote after the long name: 10 bytes
  // of prefix, 257 name bytes, plus one. An empty body reports column 0.
  const Case cases[] = {
      {"", 400, k400 + "EOF while parsing a value at line 1 column 0"},
      {R"({"model":"m",})", 400, k400 + "trailing comma at line 1 column 14"},
      {"{}", 422, k422 + "missing field `model` at line 1 column 2"},
      {R"({"input":"x"})", 422, k422 + "missing field `model` at line 1 column 13"},
      {"[]", 422, k422 + "invalid type: sequence, expected a request object at line 1 column 1"},
      {"\"m\"", 422, k422 + "invalid type: string \"m\", expected a request object at line 1 column 3"},
      {R"({"model": 5})", 422, k422 + "model: invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"input":1,"model":null})", 422, k422 + "model: invalid type: null, expected a string at line 1 column 23"},
      {R"({"model":["m"]})", 422, k422 + "model: invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"model":")" + too_long + R"("})", 422,
       k422 + "model: invalid length 257, expected a model name of at most 256 bytes at line 1 column 268"},
      {R"({"model":"m","stream":"yes"})", 422,
       k422 + "stream: invalid type: string \"yes\", expected a boolean at line 1 column 27"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_passthrough_request(c.body);
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().status, c.status) << c.body;
    EXPECT_EQ(decoded.error().message, c.detail) << c.body;
  }
}

TEST(PassthroughRequest, ReaderChecksContentTypeAndSizeFirst) {
  std::string body = R"({"input":"x"})";  // would be 422
  // A missing content type and text/plain both give 415, though this body would otherwise be a
  // 422, so the content type is checked before the body.
  EXPECT_EQ(read_passthrough_body(std::nullopt, body, false).error().status, 415);
  EXPECT_EQ(read_passthrough_body("text/plain", body, false).error().status, 415);
  // Flagging the body as too large gives 413 before any parsing.
  EXPECT_EQ(read_passthrough_body("application/json", body, true).error().status, 413);
  EXPECT_EQ(read_passthrough_body("application/json", body, false).error().status, 422);
  std::string good = R"({"model":"m"})";
  // Parameters after the media type, such as charset, are accepted.
  EXPECT_EQ(read_passthrough_body("application/json; charset=utf-8", good, false)->model, "m");
}

TEST(IncludeUsage, SplicedBeforeTheClosingBraceAndNothingElseMoves) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::string m(kIncludeUsageMember);
  // The member is spliced in just before the last closing brace. A comma is added only when the
  // object already has members, so {} and { \n } get none. Blanks before the brace and any bytes
  // after it stay where they were.
  const Case cases[] = {
      {R"({"model":"m","stream":true})", R"({"model":"m","stream":true,)" + m + "}"},
      {"{}", "{" + m + "}"},
      {"{ \n }", "{ \n " + m + "}"},
      // Odd spacing, escapes and raw UTF-8 stay byte for byte, the trailing newline too.
      {"{ \"model\" :\"m\" , \"prompt\": \"caf\xc3\xa9 \\u00e9\\n\",\"n\":1.50 \t}\r\n",
       "{ \"model\" :\"m\" , \"prompt\": \"caf\xc3\xa9 \\u00e9\\n\",\"n\":1.50 \t," + m + "}\r\n"},
      {R"({"a":{"b":{}}})", R"({"a":{"b":{}},)" + m + "}"},
  };
  for (const Case& c : cases) {
    std::string body = c.body;
    add_include_usage(body);
    EXPECT_EQ(body, c.expected) << c.body;
    // What comes out is still one object, now asking for usage.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_FALSE(parser.parse(body).get(root)) << body;
    EXPECT_TRUE(root["stream_options"]["include_usage"].get_bool().value()) << body;
  }
}

TEST(ReplaceModel, OnlyTheModelsValueChangesAndTheFirstOccurrenceIsTheOneRead) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // model_index, taken from decoding, locates the value to overwrite. A model key nested in an
  // array, odd spacing and escapes in the old name do not change which bytes are replaced. Of two
  // model members, only the first is rewritten.
  const Case cases[] = {
      {R"({"model":"claude-3-5-haiku-x","max_tokens":5})", R"({"model":"local-q","max_tokens":5})"},
      // Odd spacing, escapes in the old name, members before it: nothing else moves.
      {"{ \"a\":[1,{\"model\":\"x\"}],\n  \"model\" : \"gpt\\u002d4\" ,\"n\":1.50}\r\n",
       "{ \"a\":[1,{\"model\":\"x\"}],\n  \"model\" : \"local-q\" ,\"n\":1.50}\r\n"},
      // A repeated key counts by its first occurrence, as the decoder reads it.
      {R"({"model":"first","model":"second"})", R"({"model":"local-q","model":"second"})"},
  };
  for (const Case& c : cases) {
    auto request = decode_passthrough_request(c.body);
    ASSERT_TRUE(request.ok()) << c.body;
    std::string body = c.body;
    replace_model(body, request.value().model_index, "local-q");
    EXPECT_EQ(body, c.expected) << c.body;
  }
  // A name that needs escaping is written as JSON.
  std::string body = R"({"stream":true,"model":"m"})";
  // The new name is escaped as a JSON string, so its quote and backslash come out as \" and \\.
  replace_model(body, decode_passthrough_request(body).value().model_index, "a\"b\\c");
  EXPECT_EQ(body, R"({"stream":true,"model":"a\"b\\c"})");
}

}  // namespace
}  // namespace korvalin::wire
