#pragma once
// A chat completion stream from the local server as the Messages event stream the client asked
// for, translated as it arrives: message_start at the first chunk (with the input count the
// server reported up front, or the caller's estimate, never below 1), a text block per run of
// text, a tool_use block per tool call with its arguments streamed as input_json_delta as they
// come, each block closed once, then at [DONE] message_delta with the stop reason and the usage
// (the server's counts, or estimates) and message_stop. Each event is an "event:" line and a
// "data:" line, as the official SDK reads them.
//
// A chat stream that breaks (a data line that is not JSON, an error it reports, a line past the
// reader's bound, a tool call it goes back to) or ends before [DONE] is reported, not hidden:
// feed() or finish() returns false and nothing more is written; the caller may then write the
// error event with fail() and end the stream abnormally. Whitespace that comes between a tool
// call's pieces is passed over; other text there breaks the stream, since a finished block
// cannot be reopened.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "translate/chat_stream.h"
#include "translate/messages_answer.h"

namespace korvalin::translate {

class MessagesStream {
 public:
  explicit MessagesStream(MessagesAnswerOptions options);

  // Appends to `out` the events the chunk completes. False once the chat stream broke.
  bool feed(std::string_view chunk, std::string& out);
  // The chat stream ended. False when it ended before [DONE] or broke before.
  bool finish();
  // Appends an "error" event carrying `message` (the SDK raises it as an API error).
  void fail(std::string_view message, std::string& out);

  // message_stop was written.
  bool complete() const { return complete_; }
  // Why the chat stream broke, for a log line and the error event.
  const std::string& fault() const { return fault_.empty() ? reader_.fault() : fault_; }

 private:
  enum class Block { None, Text, Tool };

  void apply(const ChatEvent& event, std::string& out);
  void start(std::string& out);
  void open(Block block, const ChatEvent& event, std::string& out);
  void close(std::string& out);
  void end(std::string& out);

  MessagesAnswerOptions options_;
  ChatStreamReader reader_;
  std::vector<ChatEvent> events_;
  std::string fault_;  // a fault of the translation itself; the reader keeps its own

  bool started_ = false;
  bool complete_ = false;
  Block block_ = Block::None;
  std::uint64_t next_index_ = 0;  // the index of the next block
  bool called_tools_ = false;
  Finish finish_ = Finish::Unknown;
  std::string stop_sequence_;
  ChatUsage usage_;
  std::uint64_t output_bytes_ = 0;
};

}  // namespace korvalin::translate
