// Messages requests as the chat calls the local server is sent, byte for byte.

#include "translate/messages_request.h"

#include <gtest/gtest.h>

#include <string>

#include "translate/token_estimate.h"

namespace korvalin::translate {
namespace {

// One translation case: the Messages body sent in, the exact chat body expected back, and how many
// blocks or tools the translation must report as dropped. Most cases leave dropped out, so it
// defaults to zero.
struct Case {
  const char* name;
  const char* body;
  const char* chat;  // the expected chat body
  std::size_t dropped = 0;
};

// Bodies are compared as whole strings, so each expected chat body also fixes key order and number
// formatting. Output keys come as model, messages, sampling, max_tokens, stream, stream_options,
// stop, top_k. A tool's parameters come out as properties, required, type. top_p 1 is written 1.0.
// In the round trip, dropped is 2 where the thinking block and the web_search tool are gone from
// the output, while the dropped metadata in the sampling case is not counted.
const Case kCases[] = {
    {"plain text with a system string",
     R"({"model":"claude-haiku","max_tokens":64,"system":"Be brief.",
         "messages":[{"role":"user","content":"Hi"}]})",
     R"({"model":"local","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}],)"
     R"("max_tokens":64})"},
    {"system blocks joined, text blocks joined, cache_control ignored",
     R"({"system":[{"type":"text","text":"One."},{"type":"text","text":"Two.","cache_control":{"type":"ephemeral"}}],
         "messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
                     {"role":"assistant","content":[{"type":"text","text":"c"}]}]})",
     R"({"model":"local","messages":[{"role":"system","content":"One.\nTwo."},{"role":"user","content":"a\nb"},)"
     R"({"role":"assistant","content":"c"}]})"},
    {"images by base64 and by url become image_url parts beside the text",
     R"({"messages":[{"role":"user","content":[
         {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},
         {"type":"image","source":{"type":"url","url":"https://x/y.jpg"}},
         {"type":"text","text":"What is this?"}]}]})",
     R"({"model":"local","messages":[{"role":"user","content":[)"
     R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
     R"({"type":"image_url","image_url":{"url":"https://x/y.jpg"}},{"type":"text","text":"What is this?"}]}]})"},
    {"a tool round trip: tool_use as tool_calls, tool_result as tool messages first, in order",
     R"({"messages":[
         {"role":"user","content":"Weather in Oslo and Rome?"},
         {"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"},
           {"type":"text","text":"Looking."},
           {"type":"tool_use","id":"toolu_1","name":"weather","input":{"city":"Oslo"}},
           {"type":"tool_use","id":"toolu_2","name":"weather","input":{"city":"Rome"}}]},
         {"role":"user","content":[
           {"type":"text","text":"Both, please."},
           {"type":"tool_result","tool_use_id":"toolu_1","content":"-3C"},
           {"type":"tool_result","tool_use_id":"toolu_2","is_error":true,
            "content":[{"type":"text","text":"timeout"},{"type":"text","text":"retry later"}]}]}],
       "tools":[{"name":"weather","description":"Weather now","input_schema":{"type":"object",
                 "properties":{"city":{"type":"string"}},"required":["city"]}},
                {"type":"web_search_20250305","name":"web_search","max_uses":3}],
       "tool_choice":{"type":"any","disable_parallel_tool_use":true}})",
     R"({"model":"local","messages":[{"role":"user","content":"Weather in Oslo and Rome?"},)"
     R"({"role":"assistant","content":"Looking.","tool_calls":[)"
     R"({"id":"toolu_1","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}},)"
     R"({"id":"toolu_2","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Rome\"}"}}]},)"
     R"({"role":"tool","content":"-3C","tool_call_id":"toolu_1"},)"
     R"({"role":"tool","content":"Error: timeout\nretry later","tool_call_id":"toolu_2"},)"
     R"({"role":"user","content":"Both, please."}],)"
     R"("tools":[{"type":"function","function":{"name":"weather","description":"Weather now",)"
     R"("parameters":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}}}],)"
     R"("tool_choice":"required","parallel_tool_calls":false})",
     2},
    {"tool calls alone give null content; a result's image goes to the next user message",
     R"({"messages":[
         {"role":"assistant","content":[{"type":"tool_use","id":"t","name":"shot","input":{}}]},
         {"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[
            {"type":"text","text":"here"},
            {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"}}]}]}]})",
     R"({"model":"local","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"t","type":"function",)"
     R"("function":{"name":"shot","arguments":"{}"}}]},{"role":"tool","content":"here","tool_call_id":"t"},)"
     R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/"}}]}]})"},
    {"a tool result without content is empty",
     R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}]})",
     R"({"model":"local","messages":[{"role":"tool","content":"","tool_call_id":"t"}]})"},
    {"sampling, stop sequences, top_k; a stream asks for usage",
     R"({"messages":[],"max_tokens":1024,"temperature":0.5,"top_p":1,"top_k":40,
         "stop_sequences":["\n\nHuman:","END"],"stream":true,"metadata":{"user_id":"u"}})",
     R"({"model":"local","messages":[],"temperature":0.5,"top_p":1.0,"max_tokens":1024,"stream":true,)"
     R"("stream_options":{"include_usage":true},"stop":["\n\nHuman:","END"],"top_k":40})"},
    {"tool choices auto, none and a named tool",
     R"({"messages":[],"tool_choice":{"type":"tool","name":"weather"}})",
     R"({"model":"local","messages":[],"tool_choice":{"type":"function","function":{"name":"weather"}}})"},
    {"tool choice none",
     R"({"messages":[],"tool_choice":{"type":"none"}})",
     R"({"model":"local","messages":[],"tool_choice":"none"})"},
    {"redacted thinking, documents and file images are dropped and counted",
     R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"text","data":"d"}},
         {"type":"image","source":{"type":"file","file_id":"f"}},{"type":"text","text":"sum up"}]},
         {"role":"assistant","content":[{"type":"redacted_thinking","data":"x"}]}]})",
     R"({"model":"local","messages":[{"role":"user","content":"sum up"},{"role":"assistant","content":""}]})",
     3},
};

// Every case is translated with "local" as the model name. That is why each expected body says
// "model":"local" even when the request named another model.
TEST(MessagesToChat, TranslatesEachCase) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto call = messages_to_chat(c.body, "local");
    // This ASSERT sits inside the loop, so the first case that fails to translate ends the test,
    // and the later cases go unchecked for that run.
    ASSERT_TRUE(call.ok()) << call.error().message;
    EXPECT_EQ(call->body, c.chat);
    EXPECT_EQ(call->dropped, c.dropped);
    // Bodies with images are left out of this check because an image counts as a fixed number of
    // tokens rather than by its text, as AnImageCountsAsAFixedNumberOfTokensWhateverItsSize shows.
    if (call->body.find("image_url") == std::string::npos) {
      EXPECT_EQ(call->input_estimate, estimate_tokens(call->body));
    }
    // The stream flag must agree with the body's own "stream":true. Among these cases, only the
    // sampling case sets it.
    EXPECT_EQ(call->stream, call->body.find("\"stream\":true") != std::string::npos);
    // None of these cases leaves anything in custom_tools. The web_search entry of the round trip
    // appears neither in the body nor here.
    EXPECT_TRUE(call->custom_tools.empty());
  }
}

// Each malformed body must fail with status 400. The message gives a fixed prefix, then a path to
// the offending field, then what was expected there. Paths can be as deep as
// messages[0].content[0].source.
TEST(MessagesToChat, RefusesWhatIsNoMessagesRequest) {
  struct Refusal {
    const char* body;
    const char* message;
  };
  // The list covers the outer shape, each message's role and content, each kind of block, and each
  // top-level option. For example, a "system" role inside messages is refused, and a max_tokens of
  // -1 is refused as not a count.
  const Refusal refusals[] = {
      {R"([1])", "Not a valid Messages request: expected a JSON object, found an array"},
      {R"({"model":"m"})", "Not a valid Messages request: messages: a Messages request needs an array of messages"},
      {R"({"messages":[{"role":"system","content":"x"}]})",
       "Not a valid Messages request: messages[0].role: expected \"user\" or \"assistant\""},
      {R"({"messages":[{"role":"user"}]})", "Not a valid Messages request: messages[0].content: a message needs content"},
      {R"({"messages":[{"role":"user","content":7}]})",
       "Not a valid Messages request: messages[0].content: expected a string or an array of blocks, found a number"},
      {R"({"messages":[{"role":"user","content":[{"type":"text"}]}]})",
       "Not a valid Messages request: messages[0].content[0].text: a text block needs a string text"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"x"}]}]})",
       "Not a valid Messages request: messages[0].content[0].tool_use_id: a tool_result block needs a string "
       "tool_use_id"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","name":"f","input":{}}]}]})",
       "Not a valid Messages request: messages[0].content[0]: a tool_use block needs a string id and name"},
      {R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"A"}}]}]})",
       "Not a valid Messages request: messages[0].content[0].source: a base64 image needs a string media_type and "
       "data"},
      {R"({"messages":[],"max_tokens":-1})", "Not a valid Messages request: max_tokens: expected a count of tokens"},
      {R"({"messages":[],"temperature":"hot"})", "Not a valid Messages request: temperature: expected a number"},
      {R"({"messages":[],"stop_sequences":"END"})",
       "Not a valid Messages request: stop_sequences: expected an array of strings, found a string"},
      {R"({"messages":[],"tool_choice":{"type":"all"}})",
       "Not a valid Messages request: tool_choice.type: expected \"auto\", \"any\", \"tool\" or \"none\""},
      {R"({"messages":[],"tools":[{"input_schema":{}}]})",
       "Not a valid Messages request: tools[0].name: a tool needs a string name"},
      {R"({"messages":[],"stream":"yes"})", "Not a valid Messages request: stream: expected a boolean, found a string"},
  };
  // SCOPED_TRACE labels any failure with the body, since the expected messages alone do not say
  // which input produced them.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.body);
    auto call = messages_to_chat(r.body, "local");
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error().status, 400);
    EXPECT_EQ(call.error().message, r.message);
  }
}

// A body that is not JSON at all gets the chat route's parse message rather than the Messages
// prefix. Only its start and a position marker are pinned, not the full text.
TEST(MessagesToChat, TextThatIsNotJsonIsRefusedAsTheChatRouteRefusesIt) {
  auto call = messages_to_chat(R"({"messages": [})", "local");
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().status, 400);
  // rfind starting at position 0 can only match at index 0, so comparing its result to 0 checks
  // that the message begins with the prefix.
  EXPECT_EQ(call.error().message.rfind("Failed to parse the request body as JSON: ", 0), 0u) << call.error().message;
  EXPECT_NE(call.error().message.find("line 1 column"), std::string::npos) << call.error().message;
}

// An empty messages array still estimates at least one token. A 4000-character user text must land
// strictly between 1000 and 1100 tokens, leaving room for the JSON around the text.
TEST(MessagesToChat, CountTokensBodyGivesAnEstimateOfAtLeastOne) {
  auto empty = messages_to_chat(R"({"messages":[]})", "m");
  ASSERT_TRUE(empty.ok());
  EXPECT_GE(empty->input_estimate, 1u);
  const std::string text(4000, 'x');
  auto large = messages_to_chat(R"({"messages":[{"role":"user","content":")" + text + "\"}]}", "m");
  ASSERT_TRUE(large.ok());
  EXPECT_GT(large->input_estimate, 1000u);
  EXPECT_LT(large->input_estimate, 1100u);
}

TEST(MessagesToChat, AnImageCountsAsAFixedNumberOfTokensWhateverItsSize) {
  // The lambda builds a one-image request whose base64 data is data_bytes 'A' characters. On
  // failure it returns 0, so the comparisons below fail instead of reading from an error result.
  auto estimate = [](std::size_t data_bytes) {
    auto call = messages_to_chat(R"({"messages":[{"role":"user","content":[{"type":"image","source":)"
                                 R"({"type":"base64","media_type":"image/png","data":")" +
                                     std::string(data_bytes, 'A') + "\"}}]}]}",
                                 "m");
    EXPECT_TRUE(call.ok());
    return call.ok() ? call->input_estimate : 0;
  };
  // Four bytes and 400000 bytes of image data give the same estimate, so the data length never
  // enters it. The total must also fall strictly between 768 and 800 tokens.
  EXPECT_EQ(estimate(4), estimate(400000));
  EXPECT_GT(estimate(4), 768u);
  EXPECT_LT(estimate(4), 800u);
}

}  // namespace
}  // namespace korvalin::translate
