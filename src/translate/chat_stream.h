#pragma once
// Reads a chat completion stream from the local server as it arrives, cut anywhere, into the
// few things a translated stream is made of: text, tool calls begun and their arguments, the
// finish, the usage, and the end ([DONE]). Both stream translators read the chat stream through
// it, so they agree on what the stream said and on when it broke.
//
// Memory is bounded: an unfinished line is held up to kMaxLine bytes, and beyond that the stream
// counts as broken. A tool call is kept as its index only: calls must come one after another, as
// the common servers send them; a delta for a call before the current one breaks the stream,
// since the translated streams cannot reopen a finished block. A call's name is read from its
// first piece (as the common servers send it whole there); a data line is one JSON text, as chat
// servers write them. Reasoning text some servers stream beside (reasoning_content) is not
// carried: neither translated API takes a model's reasoning without its signature.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "translate/chat_answer.h"

namespace korvalin::translate {

struct ChatEvent {
  enum class Kind {
    Begin,          // the first chunk arrived (after its Usage, when it reports usage)
    Usage,          // a chunk reported usage: `usage`
    Text,           // content: `text`
    ToolStart,      // a tool call begins: `id` (generated when the server gave none), `name`
    ToolArguments,  // more of the current tool call's arguments: `text`
    Finish,         // the choice finished: `finish`, `text` the stop sequence for StopSequence
    Done,           // the [DONE] line; nothing after it is read
  };
  Kind kind = Kind::Text;
  std::string text;
  std::string id;
  std::string name;
  Finish finish = Finish::Unknown;
  ChatUsage usage;
};

class ChatStreamReader {
 public:
  // The longest line held while it is unfinished: a whole tool call may come as one chunk.
  static constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

  // Appends the events of the lines the chunk completes to `events`. Returns false once the
  // stream is broken (fault() says how); nothing is read after that, nor after [DONE].
  bool feed(std::string_view chunk, std::vector<ChatEvent>& events);

  // The stream ended. False, with fault() set, when it ended before [DONE] or broke before.
  bool finish();

  bool done() const { return done_; }
  bool broken() const { return !fault_.empty(); }
  // Why the stream broke, for a log line and the client's error event.
  const std::string& fault() const { return fault_; }

 private:
  void read_line(std::string_view line, std::vector<ChatEvent>& events);
  void read_tool_call(const json::Value& call, std::vector<ChatEvent>& events);
  void append_to_line(std::string_view piece);

  std::string line_;
  bool after_cr_ = false;  // the last chunk ended with CR: an LF next ends no new line
  bool begun_ = false;
  bool done_ = false;
  std::string fault_;

  // The tool call being streamed: its index as the server numbered it, and its id (for servers
  // that number no calls: a new id starts a new call).
  bool in_tool_ = false;
  std::uint64_t tool_index_ = 0;
  std::string tool_id_;
};

// Text of whitespace alone: what a model writes between tool calls, which neither translated
// stream carries.
inline bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace korvalin::translate
