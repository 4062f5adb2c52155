/*
 * Turns chat stream events into Responses events as they arrive. feed() lets ChatStreamReader
 * split a chunk into ChatEvents, and apply() turns each event into output, with one output item
 * open at a time. start() writes the two opening events once. close() ends the current item and
 * adds its JSON to items_. end() closes whatever is open and writes the final response from
 * items_, the finish reason and the usage. A fault from keep() or from stray tool arguments stops
 * the stream.
 */
#include "translate/responses_stream.h"

#include "translate/ids.h"
#include "translate/sse.h"
#include "util/number_text.h"

namespace korvalin::translate {

ResponsesStream::ResponsesStream(ResponsesAnswerOptions options)
    : options_(std::move(options)), head_(new_response_head(options_.model)) {}

bool ResponsesStream::feed(std::string_view chunk, std::string& out) {
  // After completion feed ignores further chunks and returns true. After a fault it writes nothing
  // and returns false.
  if (complete_ || !fault_.empty()) return fault_.empty();
  events_.clear();
  const bool ok = reader_.feed(chunk, events_);
  for (const ChatEvent& e : events_) {
    apply(e, out);
    // Events after a fault are not applied, so nothing is written past the point of breakage.
    if (!fault_.empty()) return false;
  }
  return ok;
}

bool ResponsesStream::finish() {
  if (!fault_.empty()) return false;
  return reader_.finish();
}

// This counts the bytes held for the done events and the final response: text deltas, arguments
// and each closed item's JSON. Past kMaxAnswerBytes it records the fault and frees text_ and
// items_.
bool ResponsesStream::keep(std::size_t bytes) {
  kept_bytes_ += bytes;
  if (kept_bytes_ <= kMaxAnswerBytes) return true;
  fault_ = "the local server's answer passed " + std::to_string(kMaxAnswerBytes) + " bytes";
  text_.clear();
  text_.shrink_to_fit();
  items_.clear();
  items_.shrink_to_fit();
  return false;
}

void ResponsesStream::event(std::string& out, std::string_view type, std::string_view fields) {
  std::string data = R"({"type":")";
  data += type;
  data += R"(","sequence_number":)";
  // sequence_ counts every event written, of any type, starting from 0.
  append_number(data, sequence_++);
  data.push_back(',');
  data += fields;
  data.push_back('}');
  write_event(out, type, data);
}

std::string ResponsesStream::item_fields() const {
  std::string fields = R"("item_id":)";
  json::write_string(item_id_, fields);
  fields += R"(,"output_index":)";
  append_number(fields, output_index_);
  return fields;
}

void ResponsesStream::fail(std::string_view message, std::string& out) {
  std::string fields = R"("response":)";
  // The failed response lists the items finished so far.
  write_response(fields, head_, "failed", {}, items_, nullptr, message);
  event(out, "response.failed", fields);
}

void ResponsesStream::start(std::string& out) {
  if (started_) return;
  started_ = true;
  std::string fields = R"("response":)";
  write_response(fields, head_, "in_progress", {}, {}, nullptr);
  event(out, "response.created", fields);
  // Both opening events carry the same in_progress response.
  event(out, "response.in_progress", fields);
}

// This resets text_ and any_delta_ for the new item. A message also opens its single output_text
// part at content_index 0. A tool item keeps the event's call id and name for its done events.
void ResponsesStream::open(Item item, const ChatEvent& e, std::string& out) {
  item_ = item;
  text_.clear();
  any_delta_ = false;
  std::string fields = R"("output_index":)";
  append_number(fields, output_index_);
  fields += R"(,"item":)";
  if (item == Item::Message) {
    item_id_ = new_id("msg_");
    write_message_item(fields, item_id_, "in_progress", {}, false);
    event(out, "response.output_item.added", fields);
    std::string part = item_fields() + R"(,"content_index":0,"part":)";
    write_output_text_part(part, {});
    event(out, "response.content_part.added", part);
    return;
  }
  call_id_ = e.id;
  name_ = e.name;
  if (item == Item::Custom) {
    item_id_ = new_id("ctc_");
    write_custom_call_item(fields, item_id_, "in_progress", call_id_, name_, {});
  } else {
    item_id_ = new_id("fc_");
    write_function_call_item(fields, item_id_, "in_progress", call_id_, name_, {});
  }
  event(out, "response.output_item.added", fields);
}

void ResponsesStream::close(std::string& out) {
  if (item_ == Item::None) return;
  std::string done;  // the item as it ends
  if (item_ == Item::Message) {
    std::string fields = item_fields() + R"(,"content_index":0,"text":)";
    json::write_string(text_, fields);
    fields += R"(,"logprobs":[])";
    event(out, "response.output_text.done", fields);
    fields = item_fields() + R"(,"content_index":0,"part":)";
    write_output_text_part(fields, text_);
    event(out, "response.content_part.done", fields);
    write_message_item(done, item_id_, "completed", text_, true);
  } else if (item_ == Item::Function) {
    // A function call that streamed no arguments is given "{}" and one delta carrying it, so every
    // function call has a delta before its done event.
    if (text_.empty()) text_ = "{}";
    if (!any_delta_) {
      std::string fields = item_fields() + R"(,"delta":)";
      json::write_string(text_, fields);
      event(out, "response.function_call_arguments.delta", fields);
    }
    std::string fields = item_fields() + R"(,"name":)";
    json::write_string(name_, fields);
    fields += R"(,"arguments":)";
    json::write_string(text_, fields);
    event(out, "response.function_call_arguments.done", fields);
    write_function_call_item(done, item_id_, "completed", call_id_, name_, text_);
  } else {
    // A custom call's input is derived only here, from the whole argument text.
    const std::string input = custom_tool_input(text_);
    std::string fields = item_fields() + R"(,"delta":)";
    json::write_string(input, fields);
    event(out, "response.custom_tool_call_input.delta", fields);
    fields = item_fields() + R"(,"input":)";
    json::write_string(input, fields);
    event(out, "response.custom_tool_call_input.done", fields);
    write_custom_call_item(done, item_id_, "completed", call_id_, name_, input);
  }
  std::string fields = R"("output_index":)";
  append_number(fields, output_index_);
  fields += R"(,"item":)";
  fields += done;
  event(out, "response.output_item.done", fields);
  item_ = Item::None;
  text_.clear();
  // output_index_ moves on after each closed item, so the next item gets the next index.
  ++output_index_;
  // The item's size is counted. Past the limit it is not added to items_, and the fault is set.
  if (!keep(done.size())) return;
  if (!items_.empty()) items_.push_back(',');
  items_ += done;
}

void ResponsesStream::end(std::string& out) {
  start(out);
  close(out);
  // A fault set by close through keep means no final response is written, and complete_ stays
  // false.
  if (!fault_.empty()) return;
  const ResponseEnd finish = response_end(finish_);
  const ResponseUsage usage = response_usage(usage_, options_.input_estimate, output_bytes_);
  std::string fields = R"("response":)";
  write_response(fields, head_, finish.status, finish.incomplete_reason, items_, &usage);
  event(out, finish.incomplete_reason.empty() ? "response.completed" : "response.incomplete", fields);
  complete_ = true;
}

void ResponsesStream::apply(const ChatEvent& e, std::string& out) {
  using Kind = ChatEvent::Kind;
  switch (e.kind) {
    case Kind::Usage: usage_.update(e.usage); return;
    case Kind::Begin: start(out); return;
    case Kind::Text: {
      if (item_ == Item::Function || item_ == Item::Custom) {
        // While a call is open, text that is_blank accepts is skipped, so it neither closes the
        // call nor opens a message.
        if (is_blank(e.text)) return;
        close(out);
        if (!fault_.empty()) return;
      }
      start(out);
      if (item_ == Item::None) open(Item::Message, e, out);
      if (!keep(e.text.size())) return;
      text_ += e.text;
      output_bytes_ += e.text.size();
      std::string fields = item_fields() + R"(,"content_index":0,"delta":)";
      json::write_string(e.text, fields);
      fields += R"(,"logprobs":[])";
      event(out, "response.output_text.delta", fields);
      return;
    }
    case Kind::ToolStart:
      start(out);
      close(out);
      if (!fault_.empty()) return;
      open(is_custom_tool(options_.custom_tools, e.name) ? Item::Custom : Item::Function, e, out);
      // The tool name counts toward the output bytes, as it does in chat_to_response.
      output_bytes_ += e.name.size();
      return;
    case Kind::ToolArguments: {
      // Arguments with no call open break the stream, because there is no item to add them to.
      if (item_ != Item::Function && item_ != Item::Custom) {
        fault_ = "the local server's stream went on with a tool call after other content";
        return;
      }
      if (!keep(e.text.size())) return;
      text_ += e.text;
      output_bytes_ += e.text.size();
      if (item_ == Item::Custom) return;  // its input is known once the call ends
      any_delta_ = true;
      std::string fields = item_fields() + R"(,"delta":)";
      json::write_string(e.text, fields);
      event(out, "response.function_call_arguments.delta", fields);
      return;
    }
    case Kind::Finish:
      // The finish reason is kept for end(). Closing here lets the last item end before [DONE].
      finish_ = e.finish;
      close(out);
      return;
    case Kind::Done: end(out); return;
  }
}

}  // namespace korvalin::translate
