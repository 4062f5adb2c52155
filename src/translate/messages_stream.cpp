/*
 * Turns the ChatEvents a ChatStreamReader yields into Messages server-sent events appended to the
 * caller's buffer. feed hands each chunk to the reader, then applies that chunk's events in order.
 * apply keeps at most one block open (block_) and numbers blocks by next_index_, which only close
 * advances; start writes message_start once, before any block. A Finish event records the reason
 * and closes the open block, and Done writes message_delta and message_stop and sets complete_,
 * after which feed writes nothing more. fault_ holds faults of the translation itself apart from
 * the reader's own.
 */
#include "translate/messages_stream.h"

#include <algorithm>

#include "translate/ids.h"
#include "translate/messages_terms.h"
#include "translate/sse.h"
#include "util/number_text.h"

namespace korvalin::translate {

MessagesStream::MessagesStream(MessagesAnswerOptions options) : options_(std::move(options)) {}

bool MessagesStream::feed(std::string_view chunk, std::string& out) {
  // Once complete or faulted, nothing more is written; the result is true only if no fault was
  // ever recorded.
  if (complete_ || !fault_.empty()) return fault_.empty();
  // events_ is reused across chunks and cleared so only this chunk's events are applied.
  events_.clear();
  const bool ok = reader_.feed(chunk, events_);
  for (const ChatEvent& event : events_) {
    apply(event, out);
    if (!fault_.empty()) return false;
  }
  // The reader's verdict comes after its events are applied, so events it produced before breaking
  // are still written.
  return ok;
}

bool MessagesStream::finish() {
  if (!fault_.empty()) return false;
  return reader_.finish();
}

void MessagesStream::fail(std::string_view message, std::string& out) {
  std::string data = R"({"type":"error","error":{"type":"api_error","message":)";
  json::write_string(message, data);
  data += "}}";
  write_event(out, "error", data);
}

void MessagesStream::start(std::string& out) {
  if (started_) return;
  started_ = true;
  std::uint64_t input = options_.input_estimate;
  // A Messages input count leaves cached tokens out; taking the min prevents wrapping. With prompt
  // 100 and cached 30 this gives 70; with cached 120 it gives 0, raised to 1 below.
  if (usage_.prompt) input = *usage_.prompt - std::min(*usage_.prompt, usage_.cached.value_or(0));
  std::string data = R"({"type":"message_start","message":{"id":)";
  json::write_string(new_id("msg_"), data);
  data += R"(,"type":"message","role":"assistant","model":)";
  json::write_string(options_.model, data);
  data += R"(,"content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)";
  // A zero here breaks a client; the output count, as the Messages API itself sends it, is 1.
  append_number(data, std::max<std::uint64_t>(input, 1));
  data += R"(,"output_tokens":1}}})";
  write_event(out, "message_start", data);
}

// A tool block starts with an empty input, and its arguments follow as input_json_delta events.
void MessagesStream::open(Block block, const ChatEvent& event, std::string& out) {
  block_ = block;
  std::string data = R"({"type":"content_block_start","index":)";
  append_number(data, next_index_);
  if (block == Block::Text) {
    data += R"(,"content_block":{"type":"text","text":""}})";
  } else {
    data += R"(,"content_block":{"type":"tool_use","id":)";
    json::write_string(event.id, data);
    data += R"(,"name":)";
    json::write_string(event.name, data);
    data += R"(,"input":{}}})";
  }
  write_event(out, "content_block_start", data);
}

// The index advances only when a block was open, so block indexes run 0, 1, 2 with no gaps.
void MessagesStream::close(std::string& out) {
  if (block_ == Block::None) return;
  std::string data = R"({"type":"content_block_stop","index":)";
  append_number(data, next_index_);
  data.push_back('}');
  write_event(out, "content_block_stop", data);
  block_ = Block::None;
  ++next_index_;
}

void MessagesStream::end(std::string& out) {
  // Calling start and close here means a stream with no content still gets message_start and
  // leaves no block open.
  start(out);
  close(out);
  std::string data = R"({"type":"message_delta","delta":{"stop_reason":)";
  json::write_string(stop_reason(finish_, called_tools_), data);
  data += R"(,"stop_sequence":)";
  if (finish_ == Finish::StopSequence) {
    json::write_string(stop_sequence_, data);
  } else {
    data += "null";
  }
  data += R"(},"usage":)";
  write_messages_usage(data, usage_, options_.input_estimate, output_bytes_);
  data.push_back('}');
  write_event(out, "message_delta", data);
  write_event(out, "message_stop", R"({"type":"message_stop"})");
  complete_ = true;
}

void MessagesStream::apply(const ChatEvent& event, std::string& out) {
  using Kind = ChatEvent::Kind;
  switch (event.kind) {
    case Kind::Usage: usage_.update(event.usage); return;
    case Kind::Begin: start(out); return;
    case Kind::Text: {
      // While a tool block is open, blank text is dropped. Other text closes the tool block and
      // opens a text block, after which further arguments fault.
      if (block_ == Block::Tool) {
        if (is_blank(event.text)) return;
        close(out);
      }
      start(out);
      if (block_ == Block::None) open(Block::Text, event, out);
      // output_bytes_ sums text, tool names and arguments; it feeds the output estimate when the
      // server sends no completion count.
      output_bytes_ += event.text.size();
      std::string data = R"({"type":"content_block_delta","index":)";
      append_number(data, next_index_);
      data += R"(,"delta":{"type":"text_delta","text":)";
      json::write_string(event.text, data);
      data += "}}";
      write_event(out, "content_block_delta", data);
      return;
    }
    case Kind::ToolStart:
      start(out);
      close(out);
      // Every ToolStart opens a new block, even straight after another tool block.
      open(Block::Tool, event, out);
      called_tools_ = true;
      output_bytes_ += event.name.size();
      return;
    case Kind::ToolArguments: {
      // Arguments only continue an open tool block; otherwise the fault makes feed return false.
      if (block_ != Block::Tool) {
        fault_ = "the local server's stream went on with a tool call after other content";
        return;
      }
      output_bytes_ += event.text.size();
      std::string data = R"({"type":"content_block_delta","index":)";
      append_number(data, next_index_);
      data += R"(,"delta":{"type":"input_json_delta","partial_json":)";
      json::write_string(event.text, data);
      data += "}}";
      write_event(out, "content_block_delta", data);
      return;
    }
    case Kind::Finish:
      // Finish only records and closes; the closing events wait for Done.
      finish_ = event.finish;
      stop_sequence_ = event.text;
      close(out);
      return;
    case Kind::Done: end(out); return;
  }
}

}  // namespace korvalin::translate
