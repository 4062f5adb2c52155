// Chat streams as Messages event streams: the events for scripted chat streams, the same events
// whatever the cuts, and the streams that break.

#include "translate/messages_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_list.h"
#include "normalize.h"

namespace korvalin::translate {
namespace {

// One "data:" line of a chat stream and its blank line. (Not named data(): std::data would win
// by argument-dependent lookup for a std::string argument.)
std::string data_line(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// The stream is built with model "claude-haiku" and an input estimate of 9, which is why
// message_start reports input_tokens 9 until the chat stream gives usage. If ok is given, it
// receives whether every feed and the final finish succeeded.
std::string translated(const std::vector<std::string_view>& pieces, bool* ok = nullptr) {
  MessagesStream stream(MessagesAnswerOptions{"claude-haiku", 9});
  std::string out;
  bool fine = true;
  // The call is written before && so that every piece is still fed after an earlier piece has
  // failed; with the order swapped, short-circuiting would skip the remaining feeds.
  for (std::string_view piece : pieces) fine = stream.feed(piece, out) && fine;
  // finish runs once, after all pieces, and its result joins the others the same way.
  fine = stream.finish() && fine;
  if (ok != nullptr) *ok = fine;
  return out;
}

// One line per event, e.g. "text 0 Hel" or "delta tool_use null {in:9,out:5}".
std::vector<std::string> summary(const std::string& stream) {
  // read_events already fails the test on bad framing or a type that differs from the event name,
  // so this code only has to condense each event.
  std::vector<std::string> lines;
  for (const SentEvent& e : read_events(stream)) {
    const json::Value& d = e.data;
    // Events without an index give "<absent>" here. That is harmless, because only the block
    // events below use the index.
    const std::string index = text_of(member(d, "index"));
    if (e.name == "message_start") {
      const json::Value* message = member(d, "message");
      // The model, the usage and the initial content are shown. text_of prints strings bare and
      // any other value as JSON, so usage appears as an object and content as [].
      lines.push_back("start " + text_of(member(message, "model")) + " " + text_of(member(message, "usage")) +
                      " " + text_of(member(message, "content")));
    } else if (e.name == "content_block_start") {
      const json::Value* block = member(d, "content_block");
      lines.push_back("open " + index + " " + text_of(block));
    } else if (e.name == "content_block_delta") {
      const json::Value* delta = member(d, "delta");
      const std::string type = text_of(member(delta, "type"));
      // Any delta that is not text_delta is read as a JSON delta, so its partial_json is shown
      // after "json".
      lines.push_back((type == "text_delta" ? "text " : "json ") + index + " " +
                      text_of(member(delta, type == "text_delta" ? "text" : "partial_json")));
    } else if (e.name == "content_block_stop") {
      lines.push_back("close " + index);
    } else if (e.name == "message_delta") {
      lines.push_back("delta " + text_of(member(d, "delta")) + " " + text_of(member(d, "usage")));
    } else {
      // Events with nothing worth condensing, such as message_stop, appear by name only.
      lines.push_back(e.name);
    }
  }
  return lines;
}

// One scripted chat stream, as the exact bytes the local server would send, and the summary lines
// expected from its translation.
struct Case {
  const char* name;
  std::string chat;
  std::vector<std::string> events;
};

std::vector<Case> cases() {
  // The opening chunk names the assistant role with empty content. In the first case no event of
  // its own appears for it; the text block opens with "Hel".
  const std::string role = data_line(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})");
  const std::string done = data_line("[DONE]");
  // In the tool case, input_tokens is 10: the 50 prompt tokens minus the 40 cached, with the 40
  // reported as cache_read_input_tokens. Without usage, the delta keeps the 9 given at
  // construction and an estimated output. A finish_reason of stop still gives tool_use when the
  // answer made tool calls, and length gives max_tokens. A lone [DONE] gives no blocks, with
  // output_tokens 0 in the delta although message_start said 1.
  return {
      {"text, then the finish and the usage chunk",
       role + data_line(R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})") +
           data_line(R"({"choices":[{"index":0,"delta":{"content":"lo \"you\""}}]})") +
           data_line(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") +
           data_line(R"({"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":4}})") + done,
       {R"(start claude-haiku {"input_tokens":9,"output_tokens":1} [])", R"(open 0 {"text":"","type":"text"})",
        "text 0 Hel", "text 0 lo \"you\"", "close 0",
        R"(delta {"stop_reason":"end_turn","stop_sequence":null} {"input_tokens":20,"output_tokens":4})",
        "message_stop"}},
      {"text and two tool calls, their arguments in pieces",
       role + data_line(R"({"choices":[{"delta":{"content":"Let me look."}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
                R"("function":{"name":"weather","arguments":""}}]}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Oslo\"}"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_2","type":"function",)"
                R"("function":{"name":"clock","arguments":"{}"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],)"
                R"("usage":{"prompt_tokens":50,"completion_tokens":30,"prompt_tokens_details":{"cached_tokens":40}}})") +
           done,
       {R"(start claude-haiku {"input_tokens":9,"output_tokens":1} [])", R"(open 0 {"text":"","type":"text"})",
        "text 0 Let me look.", "close 0", R"(open 1 {"id":"call_1","input":{},"name":"weather","type":"tool_use"})",
        "json 1 {\"city\":", "json 1 \"Oslo\"}", "close 1",
        R"(open 2 {"id":"call_2","input":{},"name":"clock","type":"tool_use"})", "json 2 {}", "close 2",
        R"(delta {"stop_reason":"tool_use","stop_sequence":null} )"
        R"({"cache_read_input_tokens":40,"input_tokens":10,"output_tokens":30})",
        "message_stop"}},
      {"whole calls without index (a new id is a new call), finished with stop, no usage: estimates",
       data_line(R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}},)"
            R"({"id":"b","function":{"name":"g","arguments":"{}"}}]},"finish_reason":"stop"}]})") +
           done,
       {R"(start claude-haiku {"input_tokens":9,"output_tokens":1} [])",
        R"(open 0 {"id":"a","input":{},"name":"f","type":"tool_use"})", "json 0 {\"x\":1}", "close 0",
        R"(open 1 {"id":"b","input":{},"name":"g","type":"tool_use"})", "json 1 {}", "close 1",
        R"(delta {"stop_reason":"tool_use","stop_sequence":null} {"input_tokens":9,"output_tokens":3})",
        "message_stop"}},
      {"usage reported up front sets message_start's input; a stop sequence; CRLF lines and comments",
       ": keep-alive\r\n\r\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}],\"usage\":{\"prompt_tokens\":31,\"completion_tokens\":1}}"
       "\r\n\r\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"stop_reason\":\"##\"}],"
       "\"usage\":{\"prompt_tokens\":31,\"completion_tokens\":2}}\r\n\r\n"
       "data: [DONE]\r\n\r\n",
       {R"(start claude-haiku {"input_tokens":31,"output_tokens":1} [])", R"(open 0 {"text":"","type":"text"})",
        "text 0 a", "close 0",
        R"(delta {"stop_reason":"stop_sequence","stop_sequence":"##"} {"input_tokens":31,"output_tokens":2})",
        "message_stop"}},
      {"the token limit; whitespace between tool calls passed over; an empty answer",
       data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{"content":"\n"}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{},"finish_reason":"length"}]})") + done,
       {R"(start claude-haiku {"input_tokens":9,"output_tokens":1} [])",
        R"(open 0 {"id":"c","input":{},"name":"f","type":"tool_use"})", "json 0 {", "json 0 }", "close 0",
        R"(delta {"stop_reason":"max_tokens","stop_sequence":null} {"input_tokens":9,"output_tokens":1})",
        "message_stop"}},
      {"nothing but [DONE]",
       done,
       {R"(start claude-haiku {"input_tokens":9,"output_tokens":1} [])",
        R"(delta {"stop_reason":"end_turn","stop_sequence":null} {"input_tokens":9,"output_tokens":0})",
        "message_stop"}},
  };
}

// Each stream is fed in one piece. Feeding and finishing must succeed, and the condensed events
// must match exactly and in order.
TEST(MessagesStream, EventsForScriptedChatStreams) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    const std::string whole = translated({c.chat}, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(summary(whole), c.events);
  }
}

// Outputs are compared after normalized(), since the message id differs per stream and shows as
// msg_* once normalized, as WireFormatOfOneAnswer shows.
TEST(MessagesStream, TheSameEventsWhereverTheChatStreamIsCut) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string whole = normalized(translated({c.chat}));
    std::vector<std::string_view> bytes;
    // Feeding one byte at a time splits every line, every JSON value and every CRLF pair across
    // calls.
    for (std::size_t i = 0; i < c.chat.size(); ++i) bytes.push_back(std::string_view(c.chat).substr(i, 1));
    EXPECT_EQ(normalized(translated(bytes)), whole);
    // Every two-way split is tried, including cut 0 and cut equal to the size, which give an empty
    // first or last piece. ASSERT ends the test at the first bad cut instead of reporting every
    // later cut as well.
    for (std::size_t cut = 0; cut <= c.chat.size(); ++cut) {
      const std::string_view s = c.chat;
      ASSERT_EQ(normalized(translated({s.substr(0, cut), s.substr(cut)})), whole) << "cut at " << cut;
    }
  }
}

// This pins the exact bytes of one short answer: the event line, one data line whose JSON starts
// with its type, and a blank line for each of the six events.
TEST(MessagesStream, WireFormatOfOneAnswer) {
  const std::string out =
      translated({data_line(R"({"choices":[{"delta":{"content":"Hi"},"finish_reason":"stop"}]})") + data_line("[DONE]")});
  EXPECT_EQ(normalized(out),
            "event: message_start\n"
            R"(data: {"type":"message_start","message":{"id":"msg_*","type":"message","role":"assistant",)"
            R"("model":"claude-haiku","content":[],"stop_reason":null,"stop_sequence":null,)"
            R"("usage":{"input_tokens":9,"output_tokens":1}}})"
            "\n\n"
            "event: content_block_start\n"
            R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
            "\n\n"
            "event: content_block_delta\n"
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"
            "\n\n"
            "event: content_block_stop\n"
            R"(data: {"type":"content_block_stop","index":0})"
            "\n\n"
            "event: message_delta\n"
            R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
            R"("usage":{"input_tokens":9,"output_tokens":1}})"
            "\n\n"
            "event: message_stop\n"
            R"(data: {"type":"message_stop"})"
            "\n\n");
}

// For each broken stream, the fault text must match and the stream must not count as complete.
// feed_fails says whether feed itself already returns false, or whether the break only shows when
// finish finds no [DONE].
TEST(MessagesStream, ABrokenChatStreamIsReported) {
  struct Broken {
    const char* name;
    std::string chat;
    const char* fault;
    bool feed_fails;  // the fault shows at feed(); otherwise only at finish()
  };
  const std::string text = data_line(R"({"choices":[{"delta":{"content":"partial"}}]})");
  const Broken broken[] = {
      {"ends without [DONE]", text + data_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"),
       "the local server's stream ended before [DONE]", false},
      {"cut inside a line", text + "data: {\"choi", "the local server's stream ended before [DONE]", false},
      {"a data line that is not JSON", text + data_line("<html>") + data_line("[DONE]"),
       "the local server's stream sent a data line that is not a JSON object", true},
      {"an error it reports", text + data_line(R"({"error":{"message":"out of memory","code":500}})"),
       "the local server's stream reported an error: out of memory", true},
      {"back to an earlier tool call",
       data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})"),
       "the local server's stream went back to an earlier tool call", true},
      {"text inside a tool call",
       data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{"content":"oops"}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})"),
       "the local server's stream went on with a tool call after other content", true},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    MessagesStream stream(MessagesAnswerOptions{"m", 1});
    std::string out;
    // Streams that merely stop early are accepted by feed, because a missing [DONE] can only be
    // known once no more input will come.
    EXPECT_EQ(stream.feed(b.chat, out), !b.feed_fails);
    EXPECT_FALSE(stream.finish());
    EXPECT_FALSE(stream.complete());
    EXPECT_EQ(stream.fault(), b.fault);
    // Nothing more is written once broken, and no message_stop was.
    const std::size_t written = out.size();
    // Even a valid [DONE] is refused after the break, and it adds no bytes, so a broken answer can
    // never end with message_stop.
    EXPECT_FALSE(stream.feed(data_line("[DONE]"), out));
    EXPECT_EQ(out.size(), written);
    EXPECT_EQ(out.find("message_stop"), std::string::npos);
    // fail writes the error event after whatever was already sent. It must come out as the last
    // event, named "error", carrying the same fault text.
    stream.fail(stream.fault(), out);
    const std::vector<SentEvent> events = read_events(out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "error");
    EXPECT_EQ(text_of(member(member(events.back().data, "error"), "message")), b.fault);
  }
}

// The line never ends, so the held bytes grow by 1048576 (1 MiB) per piece. After the fourth piece
// they are the prefix plus 4194304 bytes, which is past the bound. The loop allows a fifth piece
// and stops as soon as feed returns false.
TEST(MessagesStream, ALineOverTheBoundBreaksTheStreamWithoutHoldingIt) {
  MessagesStream stream(MessagesAnswerOptions{"m", 1});
  std::string out;
  const std::string piece(1024 * 1024, 'x');
  bool ok = stream.feed("data: {\"choices\":[{\"delta\":{\"content\":\"", out);
  for (int i = 0; i < 5 && ok; ++i) ok = stream.feed(piece, out);
  EXPECT_FALSE(ok);
  EXPECT_EQ(stream.fault(), "a line of the local server's stream passed 4194304 bytes");
}

// After [DONE] the stream is complete. Further input, even a partial line of garbage, is accepted
// without writing anything, and finish still succeeds.
TEST(MessagesStream, NothingIsReadAfterDone) {
  MessagesStream stream(MessagesAnswerOptions{"m", 1});
  std::string out;
  EXPECT_TRUE(stream.feed(data_line("[DONE]"), out));
  EXPECT_TRUE(stream.complete());
  const std::size_t written = out.size();
  EXPECT_TRUE(stream.feed(data_line(R"({"choices":[{"delta":{"content":"late"}}]})") + "garbage", out));
  EXPECT_EQ(out.size(), written);
  EXPECT_TRUE(stream.finish());
}

}  // namespace
}  // namespace korvalin::translate
