// Bodies that the reader refuses, with the exact plain-text answer a client gets.

#include <gtest/gtest.h>

#include <string>

#include "wire/body_reader.h"

namespace korvalin::wire {
namespace {

// One refusal expectation: the exact body sent, the status it must get, and the tail of the
// message. expect_refusals rebuilds the full text from the status.
struct RefusalCase {
  std::string body;
  int status;
  std::string message;  // after the fixed prefix of the status
};

// Runs the whole reader with a JSON media type and the size flag off, so only the syntax and shape
// checks can refuse. A body that decodes sets status to 200 and returns its re-encoding. An
// unexpected success then fails the message comparison, with the request it produced shown.
std::string refuse(std::string body, int& status) {
  auto result = read_json_body("application/json", body, false);
  if (result.ok()) {
    status = 200;
    return "decoded: " + encode_chat_request(*result);
  }
  status = result.error().status;
  return result.error().message;
}

// Every status other than 400 gets the 422 prefix, so a 200 from refuse fails both comparisons
// instead of passing by accident.
void expect_refusals(const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    // The cases carry no names; tracing the body ties each failure to its input.
    SCOPED_TRACE(c.body);
    int status = 0;
    std::string message = refuse(c.body, status);
    std::string prefix = c.status == 400 ? "Failed to parse the request body as JSON: "
                                         : "Failed to deserialize the JSON body into the target type: ";
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, prefix + c.message);
  }
}

// Columns count bytes from 1 on the current line. A wrong byte is placed at its own column: in
// {"model" "m"} the quote at column 10 stands where the colon was expected. At the end of input
// the column is the length of the last line, which is 0 for an empty body and 2 for the line of
// two spaces.
TEST(DecodeRefusal, MalformedJsonIs400WithWhereItFailed) {
  expect_refusals({
      {"", 400, "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", 400, "EOF while parsing a value at line 2 column 2"},
      {"{", 400, "EOF while parsing an object at line 1 column 1"},
      {R"({"model":"m")", 400, "EOF while parsing an object at line 1 column 12"},
      {R"({"model":"m",})", 400, "trailing comma at line 1 column 14"},
      {R"([1,])", 400, "trailing comma at line 1 column 4"},
      {R"({"model" "m"})", 400, "expected `:` at line 1 column 10"},
      {R"({model:1})", 400, "key must be a string at line 1 column 2"},
      {R"([1 2])", 400, "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", 400, "expected `,` or `}` at line 1 column 8"},
      {R"({"model":"m","messages":[]} x)", 400, "trailing characters at line 1 column 29"},
      {"{\"a\":1}\n\n}", 400, "trailing characters at line 3 column 1"},
      {R"({"a":tru})", 400, "expected ident at line 1 column 9"},
      {R"({"a":"abc)", 400, "EOF while parsing a string at line 1 column 9"},
      {R"({"a":"\x"})", 400, "invalid escape at line 1 column 8"},
      {R"({"a":"\u12"})", 400, "invalid escape at line 1 column 11"},
      {R"({"a":"\ud800"})", 400, "lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"a":"\ud800\u0041"})", 400, "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"a":"\udc00"})", 400, "invalid unicode code point at line 1 column 12"},
      {"{\"a\":\"x\x01\"}", 400, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"a\":\"\xff\"}", 400, "invalid UTF-8 at line 1 column 7"},
      {"{\"a\":\"\xed\xa0\x80\"}", 400, "invalid UTF-8 at line 1 column 7"},  // an encoded surrogate
      {"\xEF\xBB\xBF{}", 400, "expected value at line 1 column 1"},               // byte order mark
      {R"({"a":1e400})", 400, "number out of range at line 1 column 10"},
      {R"({"a":-1e400})", 400, "number out of range at line 1 column 11"},
      {R"({"a":100000000000000000000})", 400, "number out of range at line 1 column 26"},
      {R"({"a":-9223372036854775809})", 400, "number out of range at line 1 column 25"},
      {R"({"a":01})", 400, "invalid number at line 1 column 7"},
      {R"({"a":1.})", 400, "invalid number at line 1 column 8"},
  });
}

// A nest of arrays stops at the 1025th opening bracket, so 1024 levels are the most it reaches. A
// run of opening braces fails at once, at column 2, because the second brace stands where a key
// must be.
TEST(DecodeRefusal, OversizedInputsAreRefusedWithoutExhaustingTheStack) {
  // Two MiB of spaces is 2 * 1024 * 1024 = 2097152 bytes. The body gets past the size check, the
  // parser reads to its end, and EOF is reported at that column.
  expect_refusals({
      {std::string(100000, '['), 400, "recursion limit exceeded at line 1 column 1025"},
      {std::string(100000, '{'), 400, "key must be a string at line 1 column 2"},
      {std::string(2 * 1024 * 1024, ' '), 400, "EOF while parsing a value at line 1 column 2097152"},
  });
}

// A name of exactly kMaxModelNameBytes decodes, and one byte more is refused as a shape error, not
// a syntax one. In the refused body the name follows the ten bytes of {"model":" and runs 257
// bytes, from column 11 to 267. The refusal is placed at its closing quote, column 268.
TEST(DecodeRefusal, ModelNameIsBounded) {
  const std::string longest(kMaxModelNameBytes, 'm');
  int status = 0;
  // Only the status is checked here; 200 means the body decoded.
  refuse(R"({"model":")" + longest + R"(","messages":[]})", status);
  EXPECT_EQ(status, 200);
  expect_refusals({
      {R"({"model":")" + longest + R"(x","messages":[]})", 422,
       "model: invalid length 257, expected a model name of at most 256 bytes at line 1 column 268"},
  });
}

// A missing field is placed at the closing brace of its object, a duplicate key at the closing
// quote of its second copy, and a scalar of the wrong type at its last byte. A map or sequence of
// the wrong type is placed at its opening bracket instead: {} for messages at column 25, and []
// for the whole body at column 1.
TEST(DecodeRefusal, WrongShapeIs422WithPathAndPosition) {
  // Integers outside u32 are an invalid value, while a float is an invalid type. 4294967296 is one
  // past the u32 maximum, and 18446744073709551615, the largest 64-bit unsigned integer, gets past
  // parsing and fails only here. Quoted strings in a message have their quote and newline written
  // as escapes. Paths join fields with dots and indexes with brackets. A tool_choice that fits no
  // variant is placed at the last byte of the whole value: [] at column 43, and the object at 60.
  expect_refusals({
      // The top-level object itself: no path.
      {"{}", 422, "missing field `model` at line 1 column 2"},
      {R"({"messages":[]})", 422, "missing field `model` at line 1 column 15"},
      {R"({"model":"m"})", 422, "missing field `messages` at line 1 column 13"},
      {"[]", 422, "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 1"},
      {"5", 422, "invalid type: integer `5`, expected struct ChatCompletionRequest at line 1 column 1"},
      {R"({"model":"m","model":"x","messages":[]})", 422, "duplicate field `model` at line 1 column 20"},
      // Failures are reported in text order: the bad value comes before the repeated key.
      {R"({"model":5,"model":"x"})", 422, "model: invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"model": 5})", 422, "model: invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{\n  \"model\": 5\n}", 422, "model: invalid type: integer `5`, expected a string at line 2 column 12"},
      {R"({"model":null,"messages":[]})", 422, "model: invalid type: null, expected a string at line 1 column 13"},
      {R"({"model":"m","messages":{}})", 422, "messages: invalid type: map, expected a sequence at line 1 column 25"},
      {R"({"model":"m","messages":null})", 422,
       "messages: invalid type: null, expected a sequence at line 1 column 28"},
      {R"({"model":"m","messages":["hi"]})", 422,
       "messages[0]: invalid type: string \"hi\", expected struct ChatMessage at line 1 column 29"},
      // Optional fields.
      {R"({"model":"m","messages":[],"stop":"stop"})", 422,
       "stop: invalid type: string \"stop\", expected a sequence at line 1 column 40"},
      {R"({"model":"m","messages":[],"stop":"a\"\n"})", 422,
       "stop: invalid type: string \"a\\\"\\n\", expected a sequence at line 1 column 41"},
      {R"({"model":"m","messages":[],"stop":[1]})", 422,
       "stop[0]: invalid type: integer `1`, expected a string at line 1 column 36"},
      {R"({"model":"m","messages":[],"max_tokens":-1})", 422,
       "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {R"({"model":"m","messages":[],"max_tokens":4294967296})", 422,
       "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {R"({"model":"m","messages":[],"max_tokens":18446744073709551615})", 422,
       "max_tokens: invalid value: integer `18446744073709551615`, expected u32 at line 1 column 60"},
      {R"({"model":"m","messages":[],"max_tokens":1.5})", 422,
       "max_tokens: invalid type: floating point `1.5`, expected u32 at line 1 column 43"},
      {R"({"model":"m","messages":[],"temperature":"hot"})", 422,
       "temperature: invalid type: string \"hot\", expected f32 at line 1 column 46"},
      {R"({"model":"m","messages":[],"temperature":true})", 422,
       "temperature: invalid type: boolean `true`, expected f32 at line 1 column 45"},
      {R"({"model":"m","messages":[],"stream":"yes"})", 422,
       "stream: invalid type: string \"yes\", expected a boolean at line 1 column 41"},
      {R"({"model":"m","messages":[],"stream_options":{}})", 422,
       "stream_options: missing field `include_usage` at line 1 column 46"},
      {R"({"model":"m","messages":[],"stream_options":{"include_usage":1}})", 422,
       "stream_options.include_usage: invalid type: integer `1`, expected a boolean at line 1 column 62"},
      {R"({"model":"m","messages":[],"tools":{}})", 422, "tools: invalid type: map, expected a sequence at line 1 column 36"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function"}]})", 422,
       "tools[0]: missing field `function` at line 1 column 55"},
      // A description may be left out, not given as null.
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":null,"parameters":null}}]})",
       422, "tools[0].function.description: invalid type: null, expected a string at line 1 column 96"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"description":"d","parameters":{}}}]})", 422,
       "tools[0].function: missing field `name` at line 1 column 101"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","name":"g","description":"d","parameters":{}}}]})",
       422, "tools[0].function: duplicate field `name` at line 1 column 84"},
      {R"({"model":"m","messages":[],"tool_choice":5})", 422,
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 42"},
      {R"({"model":"m","messages":[],"tool_choice":[]})", 422,
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 43"},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"function"}})", 422,
       "tool_choice: data did not match any variant of untagged enum ToolChoice at line 1 column 60"},
  });
}

TEST(DecodeRefusal, MessageShapeFailures) {
  // A missing role or content is placed at the closing brace of the message: {"content":"x"}
  // starts at column 26 and ends at 40. An untagged content refusal lands at the last byte of the
  // content value, so for an array it lands at the closing bracket: [{"video":"v"}] spans columns
  // 51 to 65.
  expect_refusals({
      {R"({"model":"m","messages":[{"role":"bot","content":"x"}]})", 422,
       "messages[0].role: unknown variant `bot`, expected one of `system`, `developer`, `user`, `assistant`, `tool` at line 1 "
       "column 38"},
      {R"({"model":"m","messages":[{"role":"User","content":"x"}]})", 422,
       "messages[0].role: unknown variant `User`, expected one of `system`, `developer`, `user`, `assistant`, `tool` at line 1 "
       "column 39"},
      {"{\n  \"model\": \"m\",\n  \"messages\": [\n    {\"role\": \"user\", \"content\": \"x\"},\n    {\"role\": "
       "\"bot\", \"content\": \"x\"}\n  ]\n}",
       422,
       "messages[1].role: unknown variant `bot`, expected one of `system`, `developer`, `user`, `assistant`, `tool` at line 5 "
       "column 18"},
      {R"({"model":"m","messages":[{"role":5,"content":"x"}]})", 422,
       "messages[0].role: invalid type: integer `5`, expected enum Role at line 1 column 34"},
      {R"({"model":"m","messages":[{"content":"x"}]})", 422, "messages[0]: missing field `role` at line 1 column 40"},
      // Only an assistant message may leave its content out.
      {R"({"model":"m","messages":[{"role":"user","name":"n"}]})", 422,
       "messages[0]: missing field `content` at line 1 column 51"},
      {R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c1"}]})", 422,
       "messages[0]: missing field `content` at line 1 column 60"},
      {R"({"model":"m","messages":[{"role":"system"}]})", 422,
       "messages[0]: missing field `content` at line 1 column 42"},
      {R"({"model":"m","messages":[{"role":"developer"}]})", 422,
       "messages[0]: missing field `content` at line 1 column 45"},
      {R"({"model":"m","messages":[{"role":"user","role":"user","content":"x"}]})", 422,
       "messages[0]: duplicate field `role` at line 1 column 46"},
      {R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f"}}]}]})",
       422, "messages[0].tool_calls[0].function: missing field `arguments` at line 1 column 123"},
      // Whatever fails inside an untagged content, the refusal names the enum, placed after the value.
      {R"({"model":"m","messages":[{"role":"user","content":null}]})", 422,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 54"},
      {R"({"model":"m","messages":[{"role":"user","content":5}]})", 422,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 51"},
      // A part of another type is kept as it came, but it must be an object with a string tag.
      {R"({"model":"m","messages":[{"role":"user","content":[{"video":"v"}]}]})", 422,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 65"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":5,"file":{}}]}]})", 422,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 72"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","type":"file"}]}]})", 422,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 81"},
      {R"({"model":"m","messages":[{"role":"user","content":["file"]}]})", 422,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 58"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text"}]}]})", 422,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 67"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","text":"b"}]}]})", 422,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 89"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"detail":"low"}}]}]})",
       422, "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 101"},
  });
}

// Beside what the chat API allows (an assistant message without content, the developer role,
// parts of other types), the refusals next to those forms stay as they were.
TEST(DecodeRefusal, RefusalsBesideTheFormsTheApiAllows) {
  // The shared tail of every content refusal in this test; each case adds only its column.
  const std::string untagged = "data did not match any variant of untagged enum MessageContent";
  // An assistant message may carry null content. Its duplicate and name cases get past the null
  // and fail at the later key, at columns 69 and 68. Other roles refuse null content at the null's
  // last byte. In both cases where the content comes first, null fails at column 40, its last
  // byte. Role values are case-sensitive here too, so Developer is unknown.
  expect_refusals({
      {R"({"model":"m","messages":[{"role":"system","content":null}]})", 422,
       "messages[0].content: " + untagged + " at line 1 column 56"},
      {R"({"model":"m","messages":[{"role":"developer","content":null}]})", 422,
       "messages[0].content: " + untagged + " at line 1 column 59"},
      {R"({"model":"m","messages":[{"role":"tool","content":null,"tool_call_id":"c1"}]})", 422,
       "messages[0].content: " + untagged + " at line 1 column 54"},
      // The role is known before a content that comes first.
      {R"({"model":"m","messages":[{"content":null,"role":"user"}]})", 422,
       "messages[0].content: " + untagged + " at line 1 column 40"},
      // Without a role, the content is read as a user's, and refused before the role is missed.
      {R"({"model":"m","messages":[{"content":null}]})", 422, "messages[0].content: " + untagged + " at line 1 column 40"},
      {R"({"model":"m","messages":[{"role":"assistant","content":5}]})", 422,
       "messages[0].content: " + untagged + " at line 1 column 56"},
      {R"({"model":"m","messages":[{"role":"assistant","content":null,"content":null}]})", 422,
       "messages[0]: duplicate field `content` at line 1 column 69"},
      {R"({"model":"m","messages":[{"role":"assistant","content":null,"name":5}]})", 422,
       "messages[0].name: invalid type: integer `5`, expected a string at line 1 column 68"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}"}}]}]})",
       422, "messages[0].tool_calls[0]: missing field `id` at line 1 column 119"},
      {R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f"}}]}]})",
       422, "messages[0].tool_calls[0].function: missing field `arguments` at line 1 column 125"},
      {R"({"model":"m","messages":[{"role":"Developer","content":"x"}]})", 422,
       "messages[0].role: unknown variant `Developer`, expected one of `system`, `developer`, `user`, `assistant`, "
       "`tool` at line 1 column 44"},
      // Text and image parts are read as before, beside parts of other types.
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file":{}},{"type":"text"}]}]})", 422,
       "messages[0].content: " + untagged + " at line 1 column 93"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"refusal","refusal":"no"},{"type":"image_url","image_url":{}}]}]})",
       422, "messages[0].content: " + untagged + " at line 1 column 126"},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":5}]}]})", 422,
       "messages[0].content: " + untagged + " at line 1 column 76"},
  });
}

}  // namespace
}  // namespace korvalin::wire
