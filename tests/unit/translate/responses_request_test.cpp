// Responses requests as the chat calls the local server is sent, byte for byte.

#include "translate/responses_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalin::translate {
namespace {

// One translation case: the Responses request body, the chat body expected byte for byte, and what
// the result must report besides. The last two members have defaults, so a case that lists only
// three values expects dropped to be 0 and custom_tools to be empty.
struct Case {
  const char* name;
  const char* body;
  const char* chat;  // the expected chat body
  // Expected value of the result's dropped. In the cases it matches what the expected chat leaves
  // out: 1 for the image given only by file_id, and 2 for the reasoning item and the web_search
  // tool.
  std::size_t dropped = 0;
  // Expected value of the result's custom_tools: the names of the custom tools the request
  // declared, here only apply_patch in the one case that has a custom tool.
  std::vector<std::string> custom_tools = {};
};

// Across these cases the model is the name passed in, max_output_tokens becomes max_tokens, and
// instructions, developer and system texts join with newlines into one leading system message.
// Function calls that follow an assistant message join it, and their outputs become tool messages.
// A custom tool becomes a function whose single string parameter, input, carries its text, and
// stream true adds stream_options with include_usage. Null members, as in the last case, act as
// absent and give no messages.
const Case kCases[] = {
    {"instructions and an input string",
     R"({"model":"gpt-5-nano","instructions":"Be brief.","input":"Hi","max_output_tokens":50,"temperature":0.2,
         "reasoning":{"effort":"low"},"store":false})",
     R"({"model":"local","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}],)"
     R"("temperature":0.2,"max_tokens":50})"},
    {"messages of every role; instructions gathered first; images by url",
     R"({"instructions":"A.","input":[
         {"role":"developer","content":"B."},
         {"type":"message","role":"user","content":[{"type":"input_text","text":"look"},
            {"type":"input_image","image_url":"data:image/png;base64,AA","detail":"low"},
            {"type":"input_image","file_id":"file_1"}]},
         {"type":"message","role":"assistant","content":[{"type":"output_text","text":"A cat.","annotations":[]}]},
         {"type":"message","role":"system","content":[{"type":"input_text","text":"C."}]},
         {"role":"user","content":"thanks"}]})",
     R"({"model":"local","messages":[{"role":"system","content":"A.\nB.\nC."},)"
     R"({"role":"user","content":[{"type":"text","text":"look"},)"
     R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA","detail":"low"}}]},)"
     R"({"role":"assistant","content":"A cat."},{"role":"user","content":"thanks"}]})",
     1},
    {"function calls join the assistant message they follow; outputs become tool messages",
     R"({"input":[{"role":"user","content":"go"},
         {"type":"reasoning","id":"rs_1","summary":[]},
         {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Running."}]},
         {"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},
         {"type":"function_call","call_id":"c2","name":"shell","arguments":"{\"cmd\":\"pwd\"}"},
         {"type":"function_call_output","call_id":"c1","output":"a b"},
         {"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"/w"}]},
         {"type":"function_call","call_id":"c3","name":"shell","arguments":"{}"}],
       "tools":[{"type":"function","name":"shell","description":"Run","parameters":{"type":"object"},"strict":false},
                {"type":"web_search"}],
       "tool_choice":"required","parallel_tool_calls":false})",
     R"({"model":"local","messages":[{"role":"user","content":"go"},{"role":"assistant","content":"Running.",)"
     R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"ls\"}"}},)"
     R"({"id":"c2","type":"function","function":{"name":"shell","arguments":"{\"cmd\":\"pwd\"}"}}]},)"
     R"({"role":"tool","content":"a b","tool_call_id":"c1"},{"role":"tool","content":"/w","tool_call_id":"c2"},)"
     R"({"role":"assistant","content":null,"tool_calls":[{"id":"c3","type":"function",)"
     R"("function":{"name":"shell","arguments":"{}"}}]}],)"
     R"("tools":[{"type":"function","function":{"name":"shell","description":"Run","parameters":{"type":"object"}}}],)"
     R"("tool_choice":"required","parallel_tool_calls":false})",
     2},
    {"a custom tool is a function of one string argument, its calls and outputs round trip",
     R"({"input":[{"type":"custom_tool_call","call_id":"p1","name":"apply_patch","input":"*** Begin Patch\n"},
         {"type":"custom_tool_call_output","call_id":"p1","output":"Done"}],
       "tools":[{"type":"custom","name":"apply_patch","description":"Edit files",
                 "format":{"type":"grammar","syntax":"lark","definition":"start: x"}},
                {"type":"function","name":"ls"}],
       "tool_choice":{"type":"custom","name":"apply_patch"},"stream":true})",
     R"({"model":"local","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"p1","type":"function",)"
     R"("function":{"name":"apply_patch","arguments":"{\"input\":\"*** Begin Patch\\n\"}"}}]},)"
     R"({"role":"tool","content":"Done","tool_call_id":"p1"}],"stream":true,"stream_options":{"include_usage":true},)"
     R"("tools":[{"type":"function","function":{"name":"apply_patch","description":"Edit files","parameters":)"
     R"({"properties":{"input":{"description":"The whole input of the tool, as free-form text. It must follow this )"
     R"(lark grammar:\nstart: x","type":"string"}},"required":["input"],"type":"object"}}},)"
     R"({"type":"function","function":{"name":"ls","parameters":{"properties":{},"type":"object"}}}],)"
     R"("tool_choice":{"type":"function","function":{"name":"apply_patch"}}})",
     0,
     {"apply_patch"}},
    {"no input at all, null members",
     R"({"model":"x","input":null,"instructions":null,"previous_response_id":null,"tools":null,"tool_choice":null})",
     R"({"model":"local","messages":[]})"},
};

// Translates each case with "local" as the model name and compares the whole chat body as a
// string, so member order and escaping are part of what is checked. An error stops the case at
// once and prints its message.
TEST(ResponsesToChat, TranslatesEachCase) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto call = responses_to_chat(c.body, "local");
    ASSERT_TRUE(call.ok()) << call.error().message;
    EXPECT_EQ(call->body, c.chat);
    EXPECT_EQ(call->dropped, c.dropped);
    EXPECT_EQ(call->custom_tools, c.custom_tools);
    // The stream flag must agree with the body: it is true exactly when "stream":true appears,
    // which only the custom tool case has.
    EXPECT_EQ(call->stream, call->body.find("\"stream\":true") != std::string::npos);
  }
}

// Each refused body must give status 400 and its exact message, which starts with one prefix and
// names the path of the offending member, such as input[0].role. previous_response_id and
// conversation are refused as soon as they hold a string, even beside valid input; a null
// previous_response_id, as in the last translation case, passes.
TEST(ResponsesToChat, RefusesStateAndWhatIsNoResponsesRequest) {
  struct Refusal {
    const char* body;
    const char* message;
  };
  // A role of tool is refused in input, although tool messages appear in the chat the translation
  // writes. A max_output_tokens of 1.5 is refused as no count of tokens.
  const Refusal refusals[] = {
      {R"({"input":"hi","previous_response_id":"resp_1"})",
       "Not a valid Responses request: previous_response_id: the local model keeps no state between calls: send the "
       "whole conversation as input"},
      {R"({"input":"hi","conversation":"conv_1"})",
       "Not a valid Responses request: conversation: the local model keeps no state between calls: send the whole "
       "conversation as input"},
      {R"("hi")", "Not a valid Responses request: expected a JSON object, found a string"},
      {R"({"input":5})", "Not a valid Responses request: input: expected a string or an array of items, found a number"},
      {R"({"input":[{"role":"tool","content":"x"}]})",
       "Not a valid Responses request: input[0].role: expected \"user\", \"assistant\", \"system\" or \"developer\""},
      {R"({"input":[{"type":"function_call","name":"f","arguments":"{}"}]})",
       "Not a valid Responses request: input[0]: a tool call needs a string call_id and name"},
      {R"({"input":[{"type":"function_call","call_id":"c","name":"f","arguments":{}}]})",
       "Not a valid Responses request: input[0]: a function call needs its arguments as a string"},
      {R"({"input":[{"type":"function_call_output","call_id":"c"}]})",
       "Not a valid Responses request: input[0].output: a tool output needs an output"},
      {R"({"input":[{"role":"user","content":[{"type":"input_text"}]}]})",
       "Not a valid Responses request: input[0].content[0]: a content part of type input_text needs its text as a string"},
      {R"({"tools":[{"type":"function"}]})", "Not a valid Responses request: tools[0].name: a tool needs a string name"},
      {R"({"tool_choice":"always"})",
       "Not a valid Responses request: tool_choice: expected \"auto\", \"none\", \"required\" or a tool"},
      {R"({"max_output_tokens":1.5})", "Not a valid Responses request: max_output_tokens: expected a count of tokens"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.body);
    auto call = responses_to_chat(r.body, "local");
    // ASSERT_FALSE ends the test at the first body that is accepted, before its error is read.
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error().status, 400);
    EXPECT_EQ(call.error().message, r.message);
  }
}

}  // namespace
}  // namespace korvalin::translate
