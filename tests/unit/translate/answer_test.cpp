// Whole chat answers as Messages answers and Responses objects.

#include <gtest/gtest.h>

#include <string>

#include "normalize.h"
#include "translate/messages_answer.h"
#include "translate/responses_answer.h"

namespace korvalin::translate {
namespace {

// These are the fixed pieces of the expected Responses object around the sections each case
// supplies. Both sides are compared after normalized, and in its output the generated id reads
// "resp_*" and created_at reads 0.
constexpr const char* kResponseHead = R"({"id":"resp_*","object":"response","created_at":0,)";
// This piece sits between the status fields and the output items. The model shown is the one
// passed in ResponsesAnswerOptions below.
constexpr const char* kResponseMiddle =
    R"("instructions":null,"max_output_tokens":null,"model":"gpt-5-nano","output":[)";
// These fields follow the output items and end just before the usage object. They are the same for
// every case here.
constexpr const char* kResponseTail =
    R"(],"parallel_tool_calls":true,"previous_response_id":null,"reasoning":{"effort":null,"summary":null},)"
    R"("store":false,"temperature":null,"text":{"format":{"type":"text"}},"tool_choice":"auto","tools":[],)"
    R"("top_p":null,"truncation":"disabled","usage":)";

// Each case holds one chat completion and what it must become. The messages text is appended after
// the fixed head of a Messages answer. The output text has three sections split by "|": status
// fields, output items (possibly empty) and usage. A null output skips the Responses check.
// unparsed_inputs counts tool-call arguments that could not be read as a JSON object.
struct Case {
  const char* name;
  const char* chat;
  const char* messages;  // content, stop_reason, stop_sequence and usage of the Messages answer
  const char* output;    // status, incomplete_details, output items and usage of the response
  std::size_t unparsed_inputs = 0;
};

// The finish_reason "stop" becomes end_turn, while "tool_calls", or "stop" after tool calls,
// becomes tool_use. "length" becomes max_tokens and an incomplete response for max_output_tokens,
// and "content_filter" becomes refusal and an incomplete response for content_filter. A stop word
// named by stop_reason or a non-empty stopping_word gives stop_sequence. The choice with index 0
// is used even when listed second, and its text parts are joined with no separator.
const Case kCases[] = {
    {"text that ended its turn, with usage",
     R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hi!"},
         "finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})",
     R"("content":[{"type":"text","text":"Hi!"}],"stop_reason":"end_turn","stop_sequence":null,)"
     R"("usage":{"input_tokens":12,"output_tokens":3}})",
     R"("status":"completed","error":null,"incomplete_details":null,|)"
     R"({"id":"msg_*","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text",)"
     R"("text":"Hi!","annotations":[],"logprobs":[]}]}|{"input_tokens":12,"input_tokens_details":{"cached_tokens":0},)"
     R"("output_tokens":3,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":15})"},
    {"tool calls with text: parsed input, tool_use; a call without arguments",
     R"({"choices":[{"message":{"role":"assistant","content":"Checking.","tool_calls":[
         {"id":"call_a","type":"function","function":{"name":"weather","arguments":" {\"city\": \"Oslo\"}\n"}},
         {"id":"call_b","type":"function","function":{"name":"clock","arguments":""}}]},
         "finish_reason":"tool_calls"}],
       "usage":{"prompt_tokens":40,"completion_tokens":9,"prompt_tokens_details":{"cached_tokens":32}}})",
     R"("content":[{"type":"text","text":"Checking."},)"
     R"({"type":"tool_use","id":"call_a","name":"weather","input":{"city": "Oslo"}},)"
     R"({"type":"tool_use","id":"call_b","name":"clock","input":{}}],"stop_reason":"tool_use","stop_sequence":null,)"
     R"("usage":{"input_tokens":8,"cache_read_input_tokens":32,"output_tokens":9}})",
     R"("status":"completed","error":null,"incomplete_details":null,|)"
     R"({"id":"msg_*","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text",)"
     R"("text":"Checking.","annotations":[],"logprobs":[]}]},)"
     R"({"id":"fc_*","type":"function_call","status":"completed","call_id":"call_a","name":"weather",)"
     R"("arguments":" {\"city\": \"Oslo\"}\n"},)"
     R"({"id":"fc_*","type":"function_call","status":"completed","call_id":"call_b","name":"clock","arguments":"{}"})"
     R"(|{"input_tokens":40,"input_tokens_details":{"cached_tokens":32},"output_tokens":9,)"
     R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":49})"},
    {"a turn that called tools but said stop, arguments that are no JSON object, no usage: estimates",
     R"({"choices":[{"message":{"content":null,"tool_calls":[
         {"id":"c1","function":{"name":"f","arguments":"{broken"}},
         {"id":"c2","function":{"name":"g","arguments":"[1]"}}]},"finish_reason":"stop"}]})",
     R"("content":[{"type":"tool_use","id":"c1","name":"f","input":{}},{"type":"tool_use","id":"c2","name":"g",)"
     R"("input":{}}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":77,"output_tokens":3}})",
     R"("status":"completed","error":null,"incomplete_details":null,|)"
     R"({"id":"fc_*","type":"function_call","status":"completed","call_id":"c1","name":"f","arguments":"{broken"},)"
     R"({"id":"fc_*","type":"function_call","status":"completed","call_id":"c2","name":"g","arguments":"[1]"})"
     R"(|{"input_tokens":77,"input_tokens_details":{"cached_tokens":0},"output_tokens":3,)"
     R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":80})",
     2},
    {"the token limit",
     R"({"choices":[{"message":{"content":"Once upon"},"finish_reason":"length"}],
         "usage":{"prompt_tokens":5,"completion_tokens":2}})",
     R"("content":[{"type":"text","text":"Once upon"}],"stop_reason":"max_tokens","stop_sequence":null,)"
     R"("usage":{"input_tokens":5,"output_tokens":2}})",
     R"("status":"incomplete","error":null,"incomplete_details":{"reason":"max_output_tokens"},|)"
     R"({"id":"msg_*","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text",)"
     R"("text":"Once upon","annotations":[],"logprobs":[]}]}|{"input_tokens":5,"input_tokens_details":)"
     R"({"cached_tokens":0},"output_tokens":2,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":7})"},
    {"a stop sequence the server names (vLLM's stop_reason)",
     R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop","stop_reason":"END"}],
         "usage":{"prompt_tokens":5,"completion_tokens":1}})",
     R"("content":[{"type":"text","text":"a"}],"stop_reason":"stop_sequence","stop_sequence":"END",)"
     R"("usage":{"input_tokens":5,"output_tokens":1}})",
     nullptr},
    {"llama.cpp's stopping_word; an empty one is no stop sequence",
     R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop","stopping_word":"\n\n"}]})",
     R"("content":[{"type":"text","text":"a"}],"stop_reason":"stop_sequence","stop_sequence":"\n\n",)"
     R"("usage":{"input_tokens":77,"output_tokens":1}})",
     nullptr},
    {"an empty stopping word, content as parts, a second choice ignored",
     R"({"choices":[{"index":1,"message":{"content":"no"},"finish_reason":"length"},
         {"index":0,"message":{"content":[{"type":"text","text":"ye"},{"type":"text","text":"s"}]},
          "finish_reason":"stop","stopping_word":""}]})",
     R"("content":[{"type":"text","text":"yes"}],"stop_reason":"end_turn","stop_sequence":null,)"
     R"("usage":{"input_tokens":77,"output_tokens":1}})",
     nullptr},
    {"a content filter",
     R"({"choices":[{"message":{"content":""},"finish_reason":"content_filter"}],
         "usage":{"prompt_tokens":5,"completion_tokens":0}})",
     R"("content":[],"stop_reason":"refusal","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":0}})",
     R"("status":"incomplete","error":null,"incomplete_details":{"reason":"content_filter"},||)"
     R"({"input_tokens":5,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,)"
     R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":5})"},
};

// Splits a case's output at its first two "|" and slots the three sections into the fixed pieces:
// head, status, middle, items, tail, usage, then the closing user and metadata fields.
std::string expected_response(const std::string& parts) {
  // "status..,incomplete_details..,|items|usage"
  const std::size_t a = parts.find('|');
  // With an empty items section, as in the content-filter case, b is a + 1 and the items substring
  // is empty.
  const std::size_t b = parts.find('|', a + 1);
  return std::string(kResponseHead) + parts.substr(0, a) + kResponseMiddle + parts.substr(a + 1, b - a - 1) +
         kResponseTail + parts.substr(b + 1) + R"(,"user":null,"metadata":{}})";
}

TEST(ChatAnswer, AsMessagesAndAsResponse) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The options give the model name reported back and 77 as the input-token count used when the
    // answer has no usage. With usage, the Messages answer subtracts cached tokens, so a prompt of
    // 40 with 32 cached becomes input 8 plus cache_read 32. The response keeps 40, reports 32
    // cached, and computes the missing total as 40 + 9 = 49.
    auto messages = chat_to_messages(c.chat, MessagesAnswerOptions{"claude-haiku", 77});
    ASSERT_TRUE(messages.ok()) << messages.error();
    EXPECT_EQ(normalized(messages->body),
              std::string(R"({"id":"msg_*","type":"message","role":"assistant","model":"claude-haiku",)") + c.messages);
    // Arguments that parse to something other than a JSON object, or do not parse at all, become
    // input {} and are counted. Empty arguments also become {} but are not counted.
    EXPECT_EQ(messages->unparsed_inputs, c.unparsed_inputs);
    if (c.output == nullptr) continue;
    // The second option lists custom tool names, and none are given here. The Responses output
    // keeps tool-call arguments as text, and empty arguments appear as "{}".
    auto response = chat_to_response(c.chat, ResponsesAnswerOptions{"gpt-5-nano", {}, 77});
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(normalized(*response), expected_response(c.output));
  }
}

// Calls to tools named in the custom list come back as custom_tool_call items with ctc_ ids.
// Arguments that form a JSON object with an input string give that string, with the JSON escape
// turned into a line feed. Other arguments pass through as raw text. A call to an unlisted tool
// stays a function call even when its arguments hold an input field.
TEST(ChatAnswer, CustomToolCallsTurnBackIntoCustomCalls) {
  const char* chat = R"({"choices":[{"message":{"content":null,"tool_calls":[
      {"id":"call_p","type":"function","function":{"name":"apply_patch",
       "arguments":"{\"input\":\"*** Begin Patch\\n*** End Patch\"}"}},
      {"id":"call_q","type":"function","function":{"name":"apply_patch","arguments":"raw text"}},
      {"id":"call_r","type":"function","function":{"name":"shell","arguments":"{\"input\":\"ls\"}"}}]},
      "finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})";
  auto response = chat_to_response(chat, ResponsesAnswerOptions{"gpt-5-nano", {"apply_patch"}, 1});
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(normalized(*response),
            expected_response(
                R"("status":"completed","error":null,"incomplete_details":null,|)"
                R"({"id":"ctc_*","type":"custom_tool_call","status":"completed","call_id":"call_p",)"
                R"("name":"apply_patch","input":"*** Begin Patch\n*** End Patch"},)"
                R"({"id":"ctc_*","type":"custom_tool_call","status":"completed","call_id":"call_q",)"
                R"("name":"apply_patch","input":"raw text"},)"
                R"({"id":"fc_*","type":"function_call","status":"completed","call_id":"call_r","name":"shell",)"
                R"("arguments":"{\"input\":\"ls\"}"}|)"
                R"({"input_tokens":3,"input_tokens_details":{"cached_tokens":0},"output_tokens":2,)"
                R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":5})"));
}

// A tool call with neither id nor type still gets a generated id with the call_ prefix. Only that
// block is checked, by searching for it in the normalized body.
TEST(ChatAnswer, UnnamedToolCallsGetIds) {
  auto messages = chat_to_messages(
      R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}]})",
      MessagesAnswerOptions{"m", 1});
  ASSERT_TRUE(messages.ok());
  EXPECT_NE(normalized(messages->body).find(R"({"type":"tool_use","id":"call_*","name":"f","input":{}})"),
            std::string::npos)
      << messages->body;
}

// Each body that is not a chat answer yields an error, and both translators must report the same
// text. The cases are a body that is not JSON, an error given as an object with a message or as a
// string, and a body with no choices, with a choice lacking a message, or that is an array.
TEST(ChatAnswer, WhatIsNoChatAnswerIsAnError) {
  struct Bad {
    const char* body;
    const char* error;
  };
  const Bad bad[] = {
      {"<html>502</html>", "the local server's answer is not JSON: "},
      {R"({"error":{"message":"model not loaded","code":503}})",
       "the local server answered with an error: model not loaded"},
      {R"({"error":"busy"})", "the local server answered with an error: busy"},
      {R"({"choices":[]})", "the local server's answer has no message"},
      {R"({"choices":[{"text":"completion style"}]})", "the local server's answer has no message"},
      {R"([])", "the local server's answer has no message"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body);
    auto messages = chat_to_messages(b.body, MessagesAnswerOptions{"m", 1});
    ASSERT_FALSE(messages.ok());
    // Only the start of the error is compared, because the not-JSON message continues past its
    // prefix.
    EXPECT_EQ(messages.error().rfind(b.error, 0), 0u) << messages.error();
    auto response = chat_to_response(b.body, ResponsesAnswerOptions{"m", {}, 1});
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), messages.error());
  }
}

}  // namespace
}  // namespace korvalin::translate
