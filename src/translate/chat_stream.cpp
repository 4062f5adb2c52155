/*
 * Reads the local server's chat stream incrementally, one chunk at a time. feed cuts each chunk
 * into lines at CR, LF or CRLF, even when a CRLF spans two chunks. read_line turns each "data:"
 * line into ChatEvents, and read_tool_call tracks which tool call the deltas belong to. A partial
 * line is carried over in line_ between feeds. The first fault, or [DONE], stops all reading.
 * finish then tells whether the stream closed properly.
 */
#include "translate/chat_stream.h"

#include "translate/ids.h"
#include "translate/json_access.h"

namespace korvalin::translate {

namespace {

constexpr std::string_view kLineEnds = "\r\n";

ChatEvent event(ChatEvent::Kind kind, std::string text = {}) {
  ChatEvent e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

}  // namespace

void ChatStreamReader::append_to_line(std::string_view piece) {
  // On overflow the held bytes are released, not just cleared, and the fault stops feed. The line
  // is never read partially.
  if (line_.size() + piece.size() > kMaxLine) {
    fault_ = "a line of the local server's stream passed " + std::to_string(kMaxLine) + " bytes";
    line_.clear();
    line_.shrink_to_fit();
    return;
  }
  line_.append(piece);
}

bool ChatStreamReader::feed(std::string_view chunk, std::vector<ChatEvent>& events) {
  std::size_t pos = 0;
  // An LF opening this chunk completes a CRLF whose CR ended the last one, so it is skipped rather
  // than read as a blank line. E.g. "data: x\r" then "\ndata: y\n" give two lines. An empty chunk
  // leaves after_cr_ pending.
  if (after_cr_ && !chunk.empty() && chunk.front() == '\n') pos = 1;
  if (!chunk.empty()) after_cr_ = false;
  // Bytes after [DONE] or a fault are never looked at.
  while (pos < chunk.size() && !broken() && !done_) {
    const std::size_t end = chunk.find_first_of(kLineEnds, pos);
    // No line end in the rest of the chunk: the bytes wait in line_ for the next feed.
    if (end == std::string_view::npos) {
      append_to_line(chunk.substr(pos));
      break;
    }
    // With nothing held, the line is read straight from the chunk without copying. Otherwise it is
    // first completed in line_, which can break on the size limit.
    if (line_.empty()) {
      read_line(chunk.substr(pos, end - pos), events);
    } else {
      append_to_line(chunk.substr(pos, end - pos));
      if (broken()) break;
      read_line(line_, events);
      line_.clear();
    }
    std::size_t next = end + 1;
    if (chunk[end] == '\r') {
      if (next == chunk.size()) {
        after_cr_ = true;
      } else if (chunk[next] == '\n') {
        ++next;
      }
    }
    pos = next;
  }
  return !broken();
}

bool ChatStreamReader::finish() {
  // Only [DONE] ends a stream well. An earlier fault is kept as it is.
  if (!broken() && !done_) fault_ = "the local server's stream ended before [DONE]";
  return !broken();
}

void ChatStreamReader::read_line(std::string_view line, std::vector<ChatEvent>& events) {
  // Event names, ids, comments and blank lines carry nothing a chat stream needs.
  if (line.substr(0, 5) != "data:") return;
  line.remove_prefix(5);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line == "[DONE]") {
    done_ = true;
    events.push_back(event(ChatEvent::Kind::Done));
    return;
  }
  auto parsed = json::parse(line);
  if (!parsed.ok() || parsed->as_object() == nullptr) {
    fault_ = "the local server's stream sent a data line that is not a JSON object";
    return;
  }
  const json::Value& chunk = *parsed;
  if (const json::Value* error = member(chunk, "error"); error != nullptr && !error->is_null()) {
    const std::string* message = string_member(error, "message");
    if (message == nullptr) message = error->as_string();
    fault_ = "the local server's stream reported an error";
    if (message != nullptr) fault_ += ": " + *message;
    return;
  }
  // Usage is emitted before Begin, so a first chunk that reports usage gives Usage then Begin.
  if (const json::Value* usage = member(chunk, "usage"); usage != nullptr && usage->as_object()) {
    ChatEvent& e = events.emplace_back(event(ChatEvent::Kind::Usage));
    e.usage = read_usage(chunk);
  }
  // Begin follows the first JSON chunk, whether or not it has choices.
  if (!begun_) {
    begun_ = true;
    events.push_back(event(ChatEvent::Kind::Begin));
  }
  const json::Value* choice = first_choice(chunk);
  // A chunk with no choices, such as a trailing usage-only one, ends here.
  if (choice == nullptr) return;
  const json::Value* delta = member(*choice, "delta");
  if (const std::string* text = string_member(delta, "content"); text != nullptr && !text->empty()) {
    events.push_back(event(ChatEvent::Kind::Text, *text));
  }
  if (const json::Value* calls = member(delta, "tool_calls"); calls != nullptr && calls->as_array()) {
    for (const json::Value& call : *calls->as_array()) {
      read_tool_call(call, events);
      if (broken()) return;
    }
  }
  ChatEvent finish = event(ChatEvent::Kind::Finish);
  finish.finish = read_finish(*choice, finish.text);
  // A JSON null finish_reason, as in mid-stream chunks, gives no event. An unrecognised string
  // still gives a Finish event with Unknown.
  if (finish.finish != Finish::Unknown || string_member(choice, "finish_reason") != nullptr) {
    events.push_back(std::move(finish));
  }
}

void ChatStreamReader::read_tool_call(const json::Value& call, std::vector<ChatEvent>& events) {
  const std::optional<std::uint64_t> index = count_of(member(call, "index"));
  const std::string* id = string_member(&call, "id");
  const bool named = id != nullptr && !id->empty();
  bool starts = false;
  // The first call always starts one. With an index, a higher index starts the next call and an
  // equal one continues. Without an index, only a new non-empty id starts one.
  if (!in_tool_) {
    starts = true;
  } else if (index) {
    if (*index < tool_index_) {
      fault_ = "the local server's stream went back to an earlier tool call";
      return;
    }
    starts = *index > tool_index_;
  } else {
    starts = named && *id != tool_id_;
  }
  const json::Value* function = member(call, "function");
  if (starts) {
    in_tool_ = true;
    // Without an index, the call is numbered one past the previous.
    tool_index_ = index ? *index : tool_index_ + 1;
    tool_id_ = named ? *id : new_id("call_");
    const std::string* name = string_member(function, "name");
    ChatEvent& e = events.emplace_back(event(ChatEvent::Kind::ToolStart));
    e.id = tool_id_;
    if (name != nullptr) e.name = *name;
  }
  const json::Value* arguments = member(function, "arguments");
  std::string text;
  if (arguments != nullptr && arguments->as_string()) {
    text = *arguments->as_string();
  } else if (arguments != nullptr && !arguments->is_null()) {
    text = json::to_string(*arguments);  // a server that sent the object itself
  }
  // Empty argument pieces produce no event.
  if (!text.empty()) events.push_back(event(ChatEvent::Kind::ToolArguments, std::move(text)));
}

}  // namespace korvalin::translate
