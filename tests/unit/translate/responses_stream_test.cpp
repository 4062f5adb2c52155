// Chat streams as Responses event streams: the events for scripted chat streams, numbered in
// order, the same whatever the cuts, and the streams that break.

#include "translate/responses_stream.h"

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

// Runs one ResponsesStream over the pieces in order, appending every event it writes to one
// string, then calls finish. fine is the AND of every feed and of finish. Because feed is called
// before && fine is read, a failed piece never stops the later pieces from being fed. ok is
// optional, and the cut test passes none.
std::string translated(const std::vector<std::string_view>& pieces, bool* ok = nullptr) {
  // Model gpt-5-nano, apply_patch as the custom tool, and 9. With apply_patch named here, a chat
  // call to apply_patch comes out as a custom_tool_call with its input unwrapped. The 9 shows
  // again as in=9 in the expected usage of the cases whose chat stream has no usage chunk.
  ResponsesStream stream(ResponsesAnswerOptions{"gpt-5-nano", {"apply_patch"}, 9});
  std::string out;
  bool fine = true;
  for (std::string_view piece : pieces) fine = stream.feed(piece, out) && fine;
  fine = stream.finish() && fine;
  if (ok != nullptr) *ok = fine;
  return out;
}

// Sums up an output item in one line. It gives the type and status, then the first content part's
// text for a message or [] when it has none. A function_call adds its call_id, name and arguments,
// and any other type, such as custom_tool_call, adds call_id, name and input. An item just added
// shows empty arguments or input, hence the trailing space in lines like "output_item.added 1
// function_call in_progress call_1 weather ".
std::string item_summary(const json::Value* item) {
  const std::string type = text_of(member(item, "type"));
  std::string line = type + " " + text_of(member(item, "status"));
  if (type == "message") {
    const json::Value* content = member(item, "content");
    const json::Array* parts = content ? content->as_array() : nullptr;
    line += parts && !parts->empty() ? " " + text_of(member((*parts)[0], "text")) : " []";
  } else if (type == "function_call") {
    line += " " + text_of(member(item, "call_id")) + " " + text_of(member(item, "name")) + " " +
            text_of(member(item, "arguments"));
  } else {
    line += " " + text_of(member(item, "call_id")) + " " + text_of(member(item, "name")) + " " +
            text_of(member(item, "input"));
  }
  return line;
}

// One line per event; checks the numbering and that each event names the item it belongs to.
std::vector<std::string> summary(const std::string& stream) {
  std::vector<std::string> lines;
  // sequence_number must count 0, 1, 2 and so on over the whole stream, with no gap or repeat.
  std::uint64_t expected_sequence = 0;
  std::vector<std::string> item_ids;  // by output_index
  for (const SentEvent& e : read_events(stream)) {
    const json::Value& d = e.data;
    EXPECT_EQ(count_of(member(d, "sequence_number")), expected_sequence++) << e.name;
    const std::string at = text_of(member(d, "output_index"));
    // An event that names an item must carry the output_index at which output_item.added announced
    // that same id earlier.
    const std::string* item_id = string_member(&d, "item_id");
    if (item_id != nullptr) {
      const std::optional<std::uint64_t> index = count_of(member(d, "output_index"));
      EXPECT_TRUE(index && *index < item_ids.size() && item_ids[*index] == *item_id) << e.name;
    }
    // Events are summed up by their name after "response.", so "response.output_text.delta" gives
    // "output_text.delta".
    const std::string short_name = e.name.substr(std::string("response.").size());
    // The lifecycle events carry the whole response. Their line gives its status, a bracketed
    // summary of each output item, the usage as in, out and total when it is not null, and
    // incomplete_details as raw JSON when present.
    if (e.name == "response.created" || e.name == "response.in_progress" || e.name == "response.completed" ||
        e.name == "response.incomplete" || e.name == "response.failed") {
      const json::Value* response = member(d, "response");
      std::string line = short_name + " " + text_of(member(response, "status"));
      const json::Value* output = member(response, "output");
      if (output != nullptr && output->as_array() != nullptr) {
        for (const json::Value& item : *output->as_array()) line += " [" + item_summary(&item) + "]";
      }
      const json::Value* usage = member(response, "usage");
      if (usage != nullptr && !usage->is_null()) {
        line += " in=" + text_of(member(usage, "input_tokens")) + " out=" + text_of(member(usage, "output_tokens")) +
                " total=" + text_of(member(usage, "total_tokens"));
      }
      if (const json::Value* details = member(response, "incomplete_details"); details && !details->is_null()) {
        line += " " + text_of(details);
      }
      lines.push_back(line);
    } else if (e.name == "response.output_item.added" || e.name == "response.output_item.done") {
      const json::Value* item = member(d, "item");
      if (e.name == "response.output_item.added") {
        // Each added item must take the next output_index, so indexes start at 0 and rise by one,
        // and item_ids grows in step with them.
        EXPECT_EQ(count_of(member(d, "output_index")), item_ids.size());
        item_ids.push_back(text_of(member(item, "id")));
      }
      // at is the output_index as text, and the same field serves every per-item event below.
      lines.push_back(short_name + " " + at + " " + item_summary(item));
    } else if (e.name == "response.content_part.added" || e.name == "response.content_part.done") {
      lines.push_back(short_name + " " + at + " " + text_of(member(member(d, "part"), "text")));
    } else if (e.name == "response.output_text.delta" || e.name == "response.function_call_arguments.delta" ||
               e.name == "response.custom_tool_call_input.delta") {
      lines.push_back(short_name + " " + at + " " + text_of(member(d, "delta")));
    } else if (e.name == "response.output_text.done") {
      lines.push_back(short_name + " " + at + " " + text_of(member(d, "text")));
    } else if (e.name == "response.function_call_arguments.done") {
      lines.push_back(short_name + " " + at + " " + text_of(member(d, "name")) + " " + text_of(member(d, "arguments")));
    } else if (e.name == "response.custom_tool_call_input.done") {
      lines.push_back(short_name + " " + at + " " + text_of(member(d, "input")));
    } else {
      // Any other event keeps its full name, so an event the expected lists do not name makes the
      // comparison fail.
      lines.push_back(e.name);
    }
  }
  return lines;
}

// A raw chat stream as the local server sends it, and the summary lines expected for it.
struct Case {
  const char* name;
  std::string chat;
  std::vector<std::string> events;
};

std::vector<Case> cases() {
  // A chunk naming the role with empty content. In the expected events it adds no delta of its
  // own; the first delta is the next chunk's text.
  const std::string role = data_line(R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})");
  const std::string done = data_line("[DONE]");
  // Between them the cases cover a usage chunk after the finish, usage on the finishing chunk, and
  // no usage at all. They also cover finish_reason length turning the response incomplete with
  // reason max_output_tokens, and a stream with no choices, which adds no output item.
  return {
      {"text, then the finish and the usage chunk",
       role + data_line(R"({"choices":[{"delta":{"content":"Hel"}}]})") + data_line(R"({"choices":[{"delta":{"content":"lo"}}]})") +
           data_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
           data_line(R"({"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":4}})") + done,
       {"created in_progress", "in_progress in_progress", "output_item.added 0 message in_progress []",
        "content_part.added 0 ", "output_text.delta 0 Hel", "output_text.delta 0 lo", "output_text.done 0 Hello",
        "content_part.done 0 Hello", "output_item.done 0 message completed Hello",
        "completed completed [message completed Hello] in=20 out=4 total=24"}},
      {"text and two function calls, one streamed in pieces, one all at once",
       role + data_line(R"({"choices":[{"delta":{"content":"Looking."}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
                R"("function":{"name":"weather","arguments":""}}]}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Oslo\"}"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_2","type":"function",)"
                R"("function":{"name":"clock","arguments":"{\"tz\":\"UTC\"}"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + done,
       {"created in_progress", "in_progress in_progress", "output_item.added 0 message in_progress []",
        "content_part.added 0 ", "output_text.delta 0 Looking.", "output_text.done 0 Looking.",
        "content_part.done 0 Looking.", "output_item.done 0 message completed Looking.",
        "output_item.added 1 function_call in_progress call_1 weather ",
        "function_call_arguments.delta 1 {\"city\":", "function_call_arguments.delta 1 \"Oslo\"}",
        "function_call_arguments.done 1 weather {\"city\":\"Oslo\"}",
        "output_item.done 1 function_call completed call_1 weather {\"city\":\"Oslo\"}",
        "output_item.added 2 function_call in_progress call_2 clock ",
        "function_call_arguments.delta 2 {\"tz\":\"UTC\"}", "function_call_arguments.done 2 clock {\"tz\":\"UTC\"}",
        "output_item.done 2 function_call completed call_2 clock {\"tz\":\"UTC\"}",
        "completed completed [message completed Looking.] [function_call completed call_1 weather "
        "{\"city\":\"Oslo\"}] [function_call completed call_2 clock {\"tz\":\"UTC\"}] in=9 out=12 total=21"}},
      {"a call without arguments still gets a delta; a custom tool's input comes whole when its call ends",
       data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"now"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"apply_patch",)"
                R"("arguments":"{\"input\":\"*** Begin"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":" Patch\\n\"}"}}]}}]})") +
           data_line(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":7,)"
                R"("completion_tokens":5}})") +
           done,
       {"created in_progress", "in_progress in_progress", "output_item.added 0 function_call in_progress c0 now ",
        "function_call_arguments.delta 0 {}", "function_call_arguments.done 0 now {}",
        "output_item.done 0 function_call completed c0 now {}",
        "output_item.added 1 custom_tool_call in_progress c1 apply_patch ",
        "custom_tool_call_input.delta 1 *** Begin Patch\n", "custom_tool_call_input.done 1 *** Begin Patch\n",
        "output_item.done 1 custom_tool_call completed c1 apply_patch *** Begin Patch\n",
        "completed completed [function_call completed c0 now {}] [custom_tool_call completed c1 apply_patch "
        "*** Begin Patch\n] in=7 out=5 total=12"}},
      {"the token limit makes the response incomplete",
       data_line(R"({"choices":[{"delta":{"content":"Once"},"finish_reason":"length"}],)"
            R"("usage":{"prompt_tokens":3,"completion_tokens":1}})") +
           done,
       {"created in_progress", "in_progress in_progress", "output_item.added 0 message in_progress []",
        "content_part.added 0 ", "output_text.delta 0 Once", "output_text.done 0 Once", "content_part.done 0 Once",
        "output_item.done 0 message completed Once",
        R"(incomplete incomplete [message completed Once] in=3 out=1 total=4 {"reason":"max_output_tokens"})"}},
      {"nothing but [DONE]",
       done,
       {"created in_progress", "in_progress in_progress", "completed completed in=9 out=0 total=9"}},
  };
}

// Each whole chat stream must translate with every feed and finish succeeding, and must give
// exactly the expected summary, numbering and item ids included.
TEST(ResponsesStream, EventsForScriptedChatStreams) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    const std::string whole = translated({c.chat}, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(summary(whole), c.events);
  }
}

// A fresh stream makes new ids and a new created_at on every run, so outputs are compared after
// normalizing. The reference is the whole stream in one piece. It must match a feed of one byte at
// a time and every split into two pieces, including the empty first and last pieces at cut 0 and
// at the full size.
TEST(ResponsesStream, TheSameEventsWhereverTheChatStreamIsCut) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string whole = normalized(translated({c.chat}));
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.chat.size(); ++i) bytes.push_back(std::string_view(c.chat).substr(i, 1));
    EXPECT_EQ(normalized(translated(bytes)), whole);
    for (std::size_t cut = 0; cut <= c.chat.size(); ++cut) {
      const std::string_view s = c.chat;
      // ASSERT stops at the first bad cut, so one fault does not print a failure for each of the
      // many cuts.
      ASSERT_EQ(normalized(translated({s.substr(0, cut), s.substr(cut)})), whole) << "cut at " << cut;
    }
  }
}

// For a one-word answer exactly three events carry a response object: created, in_progress and
// completed. All three must name the same id, starting with resp_; rfind from position 0 is a
// prefix test.
TEST(ResponsesStream, OneIdNamesTheResponseThroughout) {
  const std::string out = translated({data_line(R"({"choices":[{"delta":{"content":"x"}}]})") + data_line("[DONE]")});
  std::vector<std::string> ids;
  for (const SentEvent& e : read_events(out)) {
    if (const json::Value* response = member(e.data, "response")) ids.push_back(text_of(member(response, "id")));
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].rfind("resp_", 0), 0u);
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ids[0]);
}

// A chat stream that ends without [DONE] is accepted piece by piece but refused at finish, leaving
// the stream incomplete with a fault. fail then writes a response.failed event last, whose
// response.error.message is that fault.
TEST(ResponsesStream, ABrokenChatStreamIsReportedAndFailsTheResponse) {
  ResponsesStream stream(ResponsesAnswerOptions{"m", {}, 1});
  std::string out;
  EXPECT_TRUE(stream.feed(data_line(R"({"choices":[{"delta":{"content":"partial"}}]})"), out));
  EXPECT_FALSE(stream.finish());
  EXPECT_FALSE(stream.complete());
  EXPECT_EQ(stream.fault(), "the local server's stream ended before [DONE]");
  stream.fail(stream.fault(), out);
  const std::vector<std::string> events = summary(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "failed failed");
  const std::vector<SentEvent> sent = read_events(out);
  EXPECT_EQ(text_of(member(member(member(sent.back().data, "response"), "error"), "message")),
            "the local server's stream ended before [DONE]");
  // No top-level error member: the openai SDK would raise on it before reading the event.
  EXPECT_EQ(member(sent.back().data, "error"), nullptr);
}

// Seventeen lines with one mebibyte of text each exceed the 16 × 1048576 = 16777216 bytes named in
// the fault, so a feed must fail by the last of them. The loop stops at the first failure, and out
// is cleared each round so the test does not keep the events itself.
TEST(ResponsesStream, AnAnswerPastTheBoundBreaksTheStream) {
  ResponsesStream stream(ResponsesAnswerOptions{"m", {}, 1});
  std::string out;
  const std::string line = data_line(R"({"choices":[{"delta":{"content":")" + std::string(1024 * 1024, 'x') + "\"}}]}");
  bool ok = true;
  for (int i = 0; i < 17 && ok; ++i) {
    out.clear();
    ok = stream.feed(line, out);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(stream.fault(), "the local server's answer passed 16777216 bytes");
}

}  // namespace
}  // namespace korvalin::translate
