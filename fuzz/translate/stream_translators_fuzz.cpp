// Arbitrary bytes as a chat completion stream from the local server, translated by both stream
// translators (Messages and Responses, with "apply_patch" a custom tool). The first three bytes
// choose cut points; the rest is the stream. Checks, beyond "no crash, no undefined behaviour":
//  - fed whole, in the four parts the cut points make and byte by byte, each translator writes
//    the same events (ids aside, which are random) and reports the same fault;
//  - the Messages events keep the grammar the SDK relies on: message_start first and once;
//    blocks numbered from 0, each opened before its deltas (of its own kind) and closed once,
//    one at a time; message_delta then message_stop last, only when the translator says the
//    answer is complete, which it says exactly when the chat stream finished without a fault;
//    after a fault, fail() adds one error event at the end;
//  - the Responses events: sequence numbers from 0 without a gap; response.created and
//    response.in_progress first; items added at the next output index, one open at a time; a
//    message's deltas after its content part, its done text the sum of its deltas; a call's done
//    arguments the sum of its deltas; every item done once; response.completed (or
//    response.incomplete) last, with as many output items as were done; after a fault,
//    fail() adds response.failed at the end.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "translate/json_access.h"
#include "translate/messages_stream.h"
#include "translate/responses_stream.h"

using korvalin::json::Value;
using korvalin::translate::count_of;
using korvalin::translate::member;
using korvalin::translate::MessagesAnswerOptions;
using korvalin::translate::MessagesStream;
using korvalin::translate::ResponsesAnswerOptions;
using korvalin::translate::ResponsesStream;
using korvalin::translate::string_member;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "stream_translators_fuzz: %s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) fault(what);
}

// One translation's outcome, which `same` compares between the whole, four-part and byte-by-byte
// feedings.
struct Run {
  std::string out;  // the events, ids replaced by a mark
  // True only when every feed and the final finish returned true.
  bool ok = false;
  bool complete = false;
  // The translator's own fault text, which is also passed to fail() when the run is not ok.
  std::string fault;
};

// Each id made of one of the listed prefixes, an underscore and exactly 24 letters or digits
// becomes "prefix_*", and every created_at number becomes 0. For example, "msg_" followed by 24
// such characters reads "msg_*". A run of 25 characters has no word boundary after the 24th, so it
// stays as it is.
std::string without_ids(const std::string& text) {
  static const std::regex ids(R"(\b(msg|resp|fc|ctc|call)_[0-9A-Za-z]{24}\b)");
  static const std::regex created(R"("created_at":\d+)");
  return std::regex_replace(std::regex_replace(text, ids, "$1_*"), created, "\"created_at\":0");
}

// The stream is called first in `stream.feed(...) && ok`, so every piece is still fed after an
// earlier feed failed, and finish always runs. The raw output is copied out before ids are masked,
// because the grammar checks compare item ids and would pass trivially if every id read "*".
template <class Stream, class Options>
Run translate(const Options& options, const std::vector<std::string_view>& pieces, std::string* raw = nullptr) {
  Stream stream(options);
  Run run;
  bool ok = true;
  // Events are appended to run.out in feed order, so cutting the input differently must not change
  // where they fall.
  for (std::string_view piece : pieces) ok = stream.feed(piece, run.out) && ok;
  ok = stream.finish() && ok;
  run.ok = ok;
  run.complete = stream.complete();
  run.fault = stream.fault();
  // fail() runs only after finish, so its error event can only come last.
  if (!ok) stream.fail(run.fault, run.out);
  if (raw != nullptr) *raw = run.out;
  run.out = without_ids(run.out);
  return run;
}

struct Event {
  std::string name;
  Value data;
};

// The stream must be a sequence of blocks, each exactly "event: NAME\ndata: JSON" followed by a
// blank line, and the JSON's type must equal NAME. Trailing text without "\n\n" faults, and an
// empty stream gives no events.
std::vector<Event> events_of(std::string_view stream) {
  std::vector<Event> events;
  while (!stream.empty()) {
    const std::size_t end = stream.find("\n\n");
    check(end != std::string_view::npos, "an event without its blank line");
    const std::string_view block = stream.substr(0, end);
    stream.remove_prefix(end + 2);
    const std::size_t line_end = block.find('\n');
    check(block.substr(0, 7) == "event: " && line_end != std::string_view::npos &&
              block.substr(line_end + 1, 6) == "data: " &&
              block.find('\n', line_end + 1) == std::string_view::npos,
          "not an event line and one data line");
    // line_end + 7 skips the newline and "data: ". For "event: ping\ndata: {...}", line_end is 11
    // and the JSON starts at 18.
    auto parsed = korvalin::json::parse(block.substr(line_end + 7));
    check(parsed.ok() && parsed->as_object() != nullptr, "event data that is not a JSON object");
    Event& e = events.emplace_back();
    e.name = std::string(block.substr(7, line_end - 7));
    e.data = std::move(*parsed);
    const std::string* type = string_member(&e.data, "type");
    check(type != nullptr && *type == e.name, "an event whose data names another type");
  }
  return events;
}

// An absent or non-string value reads as "", so the checks compare strings instead of testing for
// null at each step.
std::string text(const Value* value) {
  const std::string* s = value == nullptr ? nullptr : value->as_string();
  return s == nullptr ? std::string() : *s;
}

// `blocks` counts closed blocks, which is also the index the open or next block must carry. `open`
// holds the open block's type and is empty between blocks. `delta` records that message_delta was
// seen.
void check_messages(const Run& run, const std::string& raw) {
  const std::vector<Event> events = events_of(raw);
  check(run.ok == run.complete, "complete without ok, or ok without complete");
  bool started = false, delta = false, stopped = false;
  std::uint64_t blocks = 0;
  std::string open;  // the open block's type
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    // This check comes before the error case, so an error event after message_stop also fails.
    check(!stopped, "an event after message_stop");
    if (e.name == "error") {
      check(!run.ok && i + 1 == events.size(), "an error event other than last after a fault");
      continue;
    }
    check(started || e.name == "message_start", "an event before message_start");
    if (e.name == "message_start") {
      check(!started, "a second message_start");
      started = true;
      // count_of gives an empty optional when the value is missing, and that fails the check.
      const std::optional<std::uint64_t> input = count_of(member(member(member(e.data, "message"), "usage"), "input_tokens"));
      check(input && *input >= 1, "message_start without an input count of at least 1");
    } else if (e.name == "content_block_start") {
      check(open.empty() && !delta, "a block opened while another is open, or after message_delta");
      // An empty optional never equals `blocks`, so a missing index counts as out of order.
      check(count_of(member(e.data, "index")) == blocks, "a block opened out of order");
      open = text(member(member(e.data, "content_block"), "type"));
      check(open == "text" || open == "tool_use", "a block of another type");
    } else if (e.name == "content_block_delta") {
      check(!open.empty() && count_of(member(e.data, "index")) == blocks, "a delta outside its open block");
      const std::string type = text(member(member(e.data, "delta"), "type"));
      check(type == (open == "text" ? "text_delta" : "input_json_delta"), "a delta of the other kind");
    } else if (e.name == "content_block_stop") {
      check(!open.empty() && count_of(member(e.data, "index")) == blocks, "a block closed that is not open");
      open.clear();
      // Incrementing on close means the next block must be numbered one higher: 0, 1, 2, and so
      // on.
      ++blocks;
    } else if (e.name == "message_delta") {
      check(open.empty() && !delta, "message_delta with a block open, or twice");
      check(member(member(e.data, "delta"), "stop_reason") != nullptr, "message_delta without a stop reason");
      delta = true;
    } else if (e.name == "message_stop") {
      check(delta, "message_stop before message_delta");
      stopped = true;
    } else {
      fault("an event of another name");
    }
  }
  check(stopped == run.complete, "message_stop written but not complete, or complete without it");
  if (!run.ok) check(!events.empty() && events.back().name == "error", "a fault without the error event");
}

// `items` counts finished items and so equals the output index of the open item. `sum` gathers the
// open item's text or argument deltas and is reset when an item is added. `part` and `args_done`
// track where the item is within its own sequence.
void check_responses(const Run& run, const std::string& raw) {
  const std::vector<Event> events = events_of(raw);
  check(run.ok == run.complete, "complete without ok, or ok without complete");
  std::uint64_t sequence = 0, items = 0;
  bool ended = false, open = false, part = false, args_done = false;
  std::string item_type, item_id, sum;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    check(!ended, "an event after the response ended");
    // The post-increment makes the first event's number 0, and it advances for every event,
    // response.failed included.
    check(count_of(member(e.data, "sequence_number")) == sequence++, "a sequence number out of order");
    const std::string* id = string_member(&e.data, "item_id");
    // Any event that names an item_id must belong to the open item and carry its output index.
    // This check relies on the raw, unmasked ids.
    if (id != nullptr) {
      check(open && *id == item_id && count_of(member(e.data, "output_index")) == items,
            "an event of an item that is not the open one");
    }
    // response.failed is accepted in the first two places as well, since fail() may end a stream
    // that faulted early.
    if (i == 0) check(e.name == "response.created" || e.name == "response.failed", "the first event is no created");
    if (i == 1) check(e.name == "response.in_progress" || e.name == "response.failed", "no in_progress second");
    if (e.name == "response.created" || e.name == "response.in_progress") {
      check(i < 2, "created or in_progress again");
    } else if (e.name == "response.output_item.added") {
      check(!open && count_of(member(e.data, "output_index")) == items, "an item added out of order");
      open = true;
      part = false;
      args_done = false;
      sum.clear();
      item_type = text(member(member(e.data, "item"), "type"));
      item_id = text(member(member(e.data, "item"), "id"));
    } else if (e.name == "response.content_part.added") {
      check(item_type == "message" && !part, "a content part outside a message, or twice");
      part = true;
    } else if (e.name == "response.output_text.delta") {
      check(part, "text before its content part");
      sum += text(member(e.data, "delta"));
    } else if (e.name == "response.output_text.done" || e.name == "response.content_part.done") {
      check(part, "a text done outside its part");
      const std::string done = e.name == "response.output_text.done" ? text(member(e.data, "text"))
                                                                      : text(member(member(e.data, "part"), "text"));
      check(done == sum, "a done text that is not the sum of its deltas");
    } else if (e.name == "response.function_call_arguments.delta") {
      check(item_type == "function_call" && !args_done, "arguments outside a function call");
      sum += text(member(e.data, "delta"));
    } else if (e.name == "response.function_call_arguments.done") {
      // A function call's arguments must have had at least one non-empty delta before done.
      check(item_type == "function_call" && !sum.empty(), "arguments done without a delta");
      check(text(member(e.data, "arguments")) == sum, "done arguments that are not the sum of the deltas");
      args_done = true;
    } else if (e.name == "response.custom_tool_call_input.delta" || e.name == "response.custom_tool_call_input.done") {
      check(item_type == "custom_tool_call", "custom input outside a custom call");
    } else if (e.name == "response.output_item.done") {
      check(open && count_of(member(e.data, "output_index")) == items, "an item done that is not open");
      check(item_type != "function_call" || args_done, "a function call done before its arguments");
      check(text(member(member(e.data, "item"), "id")) == item_id, "an item done under another id");
      open = false;
      ++items;
    } else if (e.name == "response.completed" || e.name == "response.incomplete") {
      check(!open, "the response ended with an item open");
      const Value* output = member(member(e.data, "response"), "output");
      // The final output array must hold exactly as many entries as items were done.
      check(output != nullptr && output->as_array() != nullptr && output->as_array()->size() == items,
            "the response's output is not the items done");
      ended = true;
    } else if (e.name == "response.failed") {
      check(!run.ok && i + 1 == events.size(), "response.failed other than last after a fault");
    } else {
      fault("an event of another name");
    }
  }
  check(ended == run.complete, "the response ended but not complete, or complete without the end");
  if (!run.ok) check(!events.empty() && events.back().name == "response.failed", "a fault without response.failed");
}

// Outputs are compared with ids and timestamps masked, along with the ok flag, the completion flag
// and the fault text.
bool same(const Run& a, const Run& b) {
  return a.out == b.out && a.ok == b.ok && a.complete == b.complete && a.fault == b.fault;
}

// Only the whole run is checked against the grammar. The four-part and byte-by-byte runs are held
// to it by requiring results equal to the whole run.
template <class Stream, class Options>
void fuzz_one(const Options& options, const std::vector<std::string_view>& parts,
              const std::vector<std::string_view>& bytes, std::string_view stream,
              void (*grammar)(const Run&, const std::string&)) {
  std::string raw;
  const Run whole = translate<Stream>(options, {stream}, &raw);
  grammar(whole, raw);
  check(same(translate<Stream>(options, parts), whole), "the stream cut in four parts translates differently");
  check(same(translate<Stream>(options, bytes), whole), "the stream fed byte by byte translates differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs shorter than three bytes are skipped; those three bytes choose the cut points.
  if (size < 3) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);
  std::size_t cuts[3];
  // data[i] * size / 255 maps a byte from 0 to 255 onto an offset from 0 to size. With 10 stream
  // bytes, 128 gives 1280 / 255 = 5 and 255 gives 10.
  for (int i = 0; i < 3; ++i) cuts[i] = stream.empty() ? 0 : data[i] * stream.size() / 255;
  // Sorting keeps each part's length non-negative. Equal cuts give empty parts, which are fed as
  // they are.
  std::sort(std::begin(cuts), std::end(cuts));
  const std::vector<std::string_view> parts = {stream.substr(0, cuts[0]), stream.substr(cuts[0], cuts[1] - cuts[0]),
                                               stream.substr(cuts[1], cuts[2] - cuts[1]), stream.substr(cuts[2])};
  std::vector<std::string_view> bytes;
  // Each view covers a single byte, so every possible split point inside an event or a UTF-8
  // sequence gets exercised.
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));

  // Both translators read the same bytes, each checked against its own grammar.
  fuzz_one<MessagesStream>(MessagesAnswerOptions{"claude-haiku", 5}, parts, bytes, stream, check_messages);
  fuzz_one<ResponsesStream>(ResponsesAnswerOptions{"gpt-5-nano", {"apply_patch"}, 5}, parts, bytes, stream,
                            check_responses);
  return 0;
}
