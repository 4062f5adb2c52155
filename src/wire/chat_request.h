#pragma once
// The OpenAI-compatible chat completion request as decoded from clients and encoded towards the
// local model and the remote upstreams.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "wire/decode_refusal.h"

namespace korvalin::wire {

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
};

// Tagged by "type". Text and images are read into their fields; a part of any other type (a
// file, audio, an assistant's refusal) is kept whole as the generic value it came as, and gives
// no text to routing.
struct ContentPart {
  enum class Type { Text, ImageUrl, Other };
  Type type = Type::Text;
  std::string text;           // Text
  wire::ImageUrl image_url;   // ImageUrl
  json::Value other;          // Other: the whole part, "type" included
};

// What an assistant message gives in place of content (as it does beside tool calls): null, or
// no member at all. Written back the same way.
enum class NoContent { Null, Absent };

// Untagged: a string (tried first) or an array of parts; written back in the same form. Only an
// assistant message's may be NoContent.
struct MessageContent {
  std::variant<std::string, std::vector<ContentPart>, NoContent> v;
  bool is_text() const { return v.index() == 0; }
  bool is_parts() const { return v.index() == 1; }
  bool is_absent() const {
    const NoContent* none = std::get_if<NoContent>(&v);
    return none != nullptr && *none == NoContent::Absent;
  }
  const std::string& text() const { return std::get<0>(v); }
  const std::vector<ContentPart>& parts() const { return std::get<1>(v); }
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;
};

enum class Role { System, Developer, User, Assistant, Tool };
std::string_view role_name(Role role);
// System and developer messages: the instructions, which routing keeps whole and never classifies.
inline bool is_instruction(Role role) { return role == Role::System || role == Role::Developer; }

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  json::Object extra;  // members no field names, written back after the named ones
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;  // absent stays absent; null is refused
  json::Value parameters;  // any value, null included
};

struct Tool {
  std::string type;
  ToolFunction function;
};

struct ToolChoiceFunction {
  std::string name;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
};

// Untagged: any string (tried first) or an object.
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> v;
};

struct StreamOptions {
  bool include_usage = false;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<wire::ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
  json::Object extra;
  // The size of the body it was decoded from (0 for a request built otherwise): what encoding it
  // again reserves. Not a member of the JSON.
  std::size_t source_bytes = 0;

  bool is_streaming() const { return stream.value_or(false); }
};


// 400 for text that is not one well-formed JSON value, 422 for JSON of another shape; both
// messages end with " at line L column C". A body with simdjson::SIMDJSON_PADDING bytes of spare
// capacity is parsed in place, any other is copied first. Extra members that repeat a key keep
// the first occurrence (at every depth of their values), as json::parse does.
Result<ChatCompletionRequest, DecodeRefusal> decode_chat_request(const std::string& body);

// The JSON body sent to the local model or a remote upstream. Sampling floats are written as
// the shortest text that reads back as the same float, with a fraction kept ("1.0"); an
// infinite one as null.
std::string encode_chat_request(const ChatCompletionRequest& request);

}  // namespace korvalin::wire
