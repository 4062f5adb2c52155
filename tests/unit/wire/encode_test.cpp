// The JSON written towards the models, checked byte for byte.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "wire/body_reader.h"

namespace korvalin::wire {
namespace {

// A refusal comes back as text starting with "refused: " plus the reason, so a failing comparison
// shows why rather than aborting.
std::string reencode(std::string body) {
  auto result = read_json_body("application/json", body, false);
  if (!result.ok()) return "refused: " + result.error().message;
  return encode_chat_request(*result);
}

TEST(Encode, FullRequestInDeclaredOrderWithExtrasLast) {
  // Keys arrive in another order, with blanks, unknown members at every level, and members of
  // generic values out of order.
  std::string body = R"({
    "zeta": {"b": [1, -2, 3.5, 1e2], "a": null},
    "stop": ["\n", "END"],
    "tool_choice": {"function": {"name": "lookup", "strict": 1}, "type": "function"},
    "tools": [{"function": {"parameters": {"type": "object", "properties": {"q": {"type": "string"}}},
                            "description": "Find", "name": "lookup", "strict": true},
               "type": "function", "id": 7}],
    "stream_options": {"include_usage": true},
    "stream": true,
    "max_tokens": 256,
    "top_p": 0.9,
    "temperature": 0.7,
    "messages": [
      {"content": "Be brief.", "role": "system"},
      {"role": "user", "name": "ann", "content": [
        {"text": "What is this?", "type": "text"},
        {"type": "image_url", "image_url": {"detail": "high", "url": "data:image/png;base64,AAAA"}},
        {"type": "image_url", "image_url": {"url": "https://x/y.png"}}],
       "cache_control": {"type": "ephemeral"}},
      {"role": "assistant", "content": "", "tool_calls": [
        {"function": {"arguments": "{\"q\":\"x\"}", "name": "lookup"}, "type": "function", "id": "call_1"}]},
      {"role": "tool", "tool_call_id": "call_1", "content": "found"}
    ],
    "model": "gpt-4o",
    "n": 1
  })";
  // The expected text shows the write order: model, messages, temperature, top_p, max_tokens,
  // stream, stream_options, tools, tool_choice, stop, then unknown members sorted by key, so n
  // comes before zeta. Inside a message, role and content come first, then the declared optionals,
  // then the message's own extras such as cache_control. Unknown members such as the tool's id and
  // each strict are dropped. Generic values like parameters and zeta get sorted keys, and 1e2
  // becomes 100.0 while 1 and -2 stay integers.
  std::string expected =
      R"({"model":"gpt-4o","messages":[)"
      R"({"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":[{"type":"text","text":"What is this?"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"high"}},)"
      R"({"type":"image_url","image_url":{"url":"https://x/y.png"}}],"name":"ann",)"
      R"("cache_control":{"type":"ephemeral"}},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
      R"("function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]},)"
      R"({"role":"tool","content":"found","tool_call_id":"call_1"}],)"
      R"("temperature":0.7,"top_p":0.9,"max_tokens":256,"stream":true,"stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"lookup","description":"Find",)"
      R"("parameters":{"properties":{"q":{"type":"string"}},"type":"object"}}}],)"
      R"("tool_choice":{"type":"function","function":{"name":"lookup"}},)"
      R"("stop":["\n","END"],)"
      R"("n":1,"zeta":{"a":null,"b":[1,-2,3.5,100.0]}})";
  EXPECT_EQ(reencode(body), expected);
  // The written form reads back to itself.
  EXPECT_EQ(reencode(expected), expected);
}

// Null optional members are left out, including name on a message. false, zero and "auto" are
// values, so they are written, in declared order whatever order they arrived in.
TEST(Encode, MinimalRequestLeavesAbsentFieldsOut) {
  EXPECT_EQ(reencode(R"({"messages":[{"role":"user","content":"hi","name":null}],"model":"m","stream":null})"),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(reencode(R"({"model":"m","messages":[],"tool_choice":"auto","stream":false,"max_tokens":0})"),
            R"({"model":"m","messages":[],"max_tokens":0,"stream":false,"tool_choice":"auto"})");
}

TEST(Encode, ToolParametersNullAndStringsEscaped) {
  // Non-ASCII bytes are written as raw UTF-8 while the tab is escaped. A null parameters and an
  // empty description are both written, not dropped.
  EXPECT_EQ(reencode(R"({"model":"m\u00e9\t","messages":[],"tools":[{"type":"t",)"
                     R"("function":{"name":"f","description":"","parameters":null}}]})"),
            "{\"model\":\"m\xc3\xa9\\t\",\"messages\":[],\"tools\":[{\"type\":\"t\",\"function\":{\"name\":\"f\","
            "\"description\":\"\",\"parameters\":null}}]}");
}

// What tool-using chat clients send and the chat API takes: each body is written back byte for
// byte (they are already in the written form: declared keys in order, generic values sorted).
TEST(Encode, ShapesTheChatApiTakesRoundTripUnchanged) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Every body is already in written form, so a case fails if decoding loses a member or encoding
  // reorders or reshapes one.
  const Case cases[] = {
      {"assistant tool call with null content, then the tool's answer",
       R"({"model":"m","messages":[{"role":"user","content":"weather?"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},)"
       R"({"role":"tool","content":"sunny","tool_call_id":"call_1"}]})"},
      {"assistant tool call with no content member",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":"{}"}}]}]})"},
      {"assistant with null content and members of its own (refusal, audio, function_call)",
       R"({"model":"m","messages":[{"role":"assistant","content":null,"refusal":"I can't."},)"
       R"({"role":"assistant","audio":{"id":"a1"}},)"
       R"({"role":"assistant","content":null,"function_call":{"arguments":"{}","name":"f"}}]})"},
      {"assistant with no content at all", R"({"model":"m","messages":[{"role":"assistant"}]})"},
      {"developer messages, text and parts",
       R"({"model":"m","messages":[{"role":"developer","content":"Be terse."},)"
       R"({"role":"developer","content":[{"type":"text","text":"Use tools."}],"name":"ops"},)"
       R"({"role":"user","content":"hi"}]})"},
      {"function tools with and without a description",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"now","parameters":{}}},)"
       R"({"type":"function","function":{"name":"f","description":"d","parameters":null}}],)"
       R"("tool_choice":"auto"})"},
      {"parts of other types kept beside text and images",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"read this"},)"
       R"({"file":{"file_data":"data:application/pdf;base64,JVBE","filename":"a.pdf"},"type":"file"},)"
       R"({"input_audio":{"data":"UklG","format":"wav"},"type":"input_audio"},)"
       R"({"type":"image_url","image_url":{"url":"u"}},{"type":"video_url","video_url":{"url":"v"}}]}]})"},
      {"an assistant's refusal part",
       R"({"model":"m","messages":[{"role":"assistant","content":[{"refusal":"No.","type":"refusal"}]}]})"},
      {"a tool's answer as a list of text parts",
       R"({"model":"m","messages":[{"role":"tool","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],)"
       R"("tool_call_id":"c"}]})"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reencode(c.body), c.body);
  }
}

TEST(Encode, PartsOfOtherTypesAreWrittenAsGenericValues) {
  // Members sorted at every depth, blanks gone, the first of a repeated key kept.
  EXPECT_EQ(reencode(R"({"model":"m","messages":[{"role":"user","content":[
                {"type": "file", "file": {"filename": "a.pdf", "file_id": "f1", "filename": "b.pdf"}, "cache": [1, 2.5]}]}]})"),
            R"({"model":"m","messages":[{"role":"user","content":[)"
            R"({"cache":[1,2.5],"file":{"file_id":"f1","filename":"a.pdf"},"type":"file"}]}]})");
  // Null content and no content stay apart, whichever member comes first.
  EXPECT_EQ(reencode(R"({"messages":[{"tool_calls":[],"content":null,"role":"assistant"},{"role":"assistant","name":"a"}],"model":"m"})"),
            R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[]},)"
            R"({"role":"assistant","name":"a"}]})");
}

TEST(Encode, SamplingFloatsAsShortestSinglePrecisionText) {
  struct Case {
    float value;
    const char* text;
  };
  // Each value is written as the shortest text that reads back as the same float. Whole numbers
  // keep a trailing .0, and small or large values use an exponent with a sign and at least two
  // digits. Infinities and NaN cannot appear in JSON and are written as null.
  const Case cases[] = {
      {0.1f, "0.1"},
      {0.7f, "0.7"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-2.0f, "-2.0"},
      {1.5e-7f, "1.5e-07"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A request built by hand with only a model still writes an empty messages array.
    ChatCompletionRequest r;
    r.model = "m";
    r.temperature = c.value;
    r.top_p = c.value;
    EXPECT_EQ(encode_chat_request(r), std::string(R"({"model":"m","messages":[],"temperature":)") + c.text +
                                          R"(,"top_p":)" + c.text + "}");
  }
  // Read from JSON: a double that is not a float is written as its nearest float.
  EXPECT_EQ(reencode(R"({"model":"m","messages":[],"temperature":0.7,"top_p":1e39})"),
            R"({"model":"m","messages":[],"temperature":0.7,"top_p":null})");
  // 0.30000000000000004 and 0.3 round to the same float, so the shorter 0.3 is written. The
  // integer 1 in a float field comes out as 1.0.
  EXPECT_EQ(reencode(R"({"model":"m","messages":[],"temperature":0.30000000000000004,"top_p":1})"),
            R"({"model":"m","messages":[],"temperature":0.3,"top_p":1.0})");
}

// Bit patterns start at the smallest positive subnormal and step by a fixed stride while staying
// below the pattern of positive infinity. Every f tried is therefore a positive finite float,
// subnormals included.
TEST(Encode, EveryWrittenFloatReadsBackAsTheSameFloat) {
  // A spread of bit patterns, not only round decimals.
  for (std::uint32_t bits = 0x00000001; bits < 0x7f800000; bits += 0x00fedcb7) {
    float f;
    // memcpy reinterprets the bit pattern as a float without breaking aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    ChatCompletionRequest r;
    r.model = "m";
    r.temperature = f;
    std::string body = encode_chat_request(r);
    auto back = read_json_body("application/json", body, false);
    // Stops at the first written body that fails to read, printing that body.
    ASSERT_TRUE(back.ok()) << body;
    // The value read back must compare equal to the float that was written, not merely close.
    EXPECT_EQ(back->temperature, f) << body;
  }
}

}  // namespace
}  // namespace korvalin::wire
