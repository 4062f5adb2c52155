#pragma once
// A chat completion stream from the local server as the Responses event stream the client asked
// for, translated as it arrives, every event numbered by sequence_number from 0:
//
//   response.created, response.in_progress                         at the first chunk
//   response.output_item.added (message), response.content_part.added,
//   response.output_text.delta..., response.output_text.done,
//   response.content_part.done, response.output_item.done         for a run of text
//   response.output_item.added (function_call),
//   response.function_call_arguments.delta..., .done,
//   response.output_item.done                                     for a tool call
//   response.completed (or response.incomplete at a token limit)  at [DONE], with the usage
//
// A call without arguments still gets one delta ("{}") before its done event. A call of a custom
// tool is an output item of type custom_tool_call: its input is known only once the model has
// written the whole of its arguments, so it comes as one response.custom_tool_call_input.delta
// and .done when the call ends. The done events and response.completed repeat the whole answer,
// so it is kept, up to kMaxAnswerBytes; past that the stream counts as broken.
//
// A chat stream that breaks or ends before [DONE] is reported as MessagesStream reports it;
// fail() writes response.failed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "translate/chat_stream.h"
#include "translate/responses_answer.h"
#include "translate/responses_terms.h"

namespace korvalin::translate {

class ResponsesStream {
 public:
  static constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

  explicit ResponsesStream(ResponsesAnswerOptions options);

  // Appends to `out` the events the chunk completes. False once the chat stream broke.
  bool feed(std::string_view chunk, std::string& out);
  // The chat stream ended. False when it ended before [DONE] or broke before.
  bool finish();
  // Appends response.failed with `message` as the response's error.
  void fail(std::string_view message, std::string& out);

  // response.completed (or response.incomplete) was written.
  bool complete() const { return complete_; }
  const std::string& fault() const { return fault_.empty() ? reader_.fault() : fault_; }

 private:
  enum class Item { None, Message, Function, Custom };

  void apply(const ChatEvent& event, std::string& out);
  void start(std::string& out);
  void open(Item item, const ChatEvent& event, std::string& out);
  void close(std::string& out);
  void end(std::string& out);
  // Appends one event: `fields` are its members after type and sequence_number.
  void event(std::string& out, std::string_view type, std::string_view fields);
  // The members naming the current item: "item_id":..,"output_index":..
  std::string item_fields() const;
  bool keep(std::size_t bytes);

  ResponsesAnswerOptions options_;
  ResponseHead head_;
  ChatStreamReader reader_;
  std::vector<ChatEvent> events_;
  std::string fault_;

  bool started_ = false;
  bool complete_ = false;
  std::uint64_t sequence_ = 0;
  std::string items_;              // the finished items' JSON, comma-separated
  std::uint64_t output_index_ = 0; // the index of the current (or next) item
  std::size_t kept_bytes_ = 0;

  // The item being written.
  Item item_ = Item::None;
  std::string item_id_;
  std::string call_id_;
  std::string name_;
  std::string text_;  // the message's text or the call's arguments
  bool any_delta_ = false;

  Finish finish_ = Finish::Unknown;
  ChatUsage usage_;
  std::uint64_t output_bytes_ = 0;
};

}  // namespace korvalin::translate
