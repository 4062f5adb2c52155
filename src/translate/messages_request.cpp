/*
 * Reads a parsed Messages request body into a wire::ChatCompletionRequest through MessagesReader,
 * then hands that request to finish_call for the encoded body and the input estimate.
 * messages_to_chat parses the JSON and sets the model, then calls request(). request() walks
 * system, messages, tools, tool_choice, the sampling limits, stop_sequences and stream in that
 * order, and each helper appends to the one shared request. A helper returns false at the first
 * shape fault after recording the member path and text through ReaderFault, and the caller turns
 * that into refusal(). Blocks, tools and image sources with no chat form are skipped and counted
 * in dropped_, which goes on to the ChatCall.
 */
#include "translate/messages_request.h"

#include <optional>
#include <utility>

#include "translate/json_access.h"
#include "translate/request_building.h"

namespace korvalin::translate {

namespace {

using wire::ChatMessage;
using wire::ContentPart;
using wire::Role;

class MessagesReader : public ReaderFault {
 public:
  // Holds a reference to the request it fills, so that request must outlive the reader; "Messages"
  // is the API name ReaderFault is given for its fault text.
  explicit MessagesReader(wire::ChatCompletionRequest& out) : ReaderFault("Messages"), out_(out) {}

  // The entry point; on false, refusal() carries the path and message of the first fault met.
  bool request(const json::Value& body);
  std::size_t dropped() const { return dropped_; }
  bool stream() const { return stream_; }

 private:
  bool system(const json::Value& value);
  bool message(const json::Value& value, const std::string& path);
  bool user_blocks(const json::Array& blocks, const std::string& path);
  bool assistant_blocks(const json::Array& blocks, const std::string& path);
  // Writes into the caller's string, which lets callers pass a freshly emplaced slot so texts keep
  // block order.
  bool text_of(const json::Value& block, const std::string& path, std::string& text);
  // An image block as an image_url part; nullopt (the block dropped) for a source of another kind.
  std::optional<ContentPart> image(const json::Value& block, const std::string& path, bool& ok);
  // Images in the result go to `images`, not to the tool message, because the tool message is
  // built as plain text.
  bool tool_result(const json::Value& block, const std::string& path, std::vector<ContentPart>& images);
  bool tools(const json::Value& value);
  bool tool_choice(const json::Value& value);

  wire::ChatCompletionRequest& out_;
  // Counts every block, tool and image source skipped, for the ChatCall's dropped count.
  std::size_t dropped_ = 0;
  bool stream_ = false;
};

bool MessagesReader::text_of(const json::Value& block, const std::string& path, std::string& text) {
  const std::string* t = string_member(&block, "text");
  if (t == nullptr) return fail(path + ".text", "a text block needs a string text");
  text = *t;
  return true;
}

// `ok` tells a malformed block (false, fault recorded) from an unsupported source (true, nullopt,
// counted). For example, a base64 source with media_type "image/png" and data "AAAA" becomes the
// URL "data:image/png;base64,AAAA", and a url source passes its url unchanged.
std::optional<ContentPart> MessagesReader::image(const json::Value& block, const std::string& path, bool& ok) {
  ok = true;
  const json::Value* source = member(block, "source");
  const std::string* kind = string_member(source, "type");
  if (source == nullptr || kind == nullptr) {
    ok = fail(path + ".source", "an image block needs a source with a type");
    return std::nullopt;
  }
  ContentPart part;
  part.type = ContentPart::Type::ImageUrl;
  if (*kind == "base64") {
    const std::string* media = string_member(source, "media_type");
    const std::string* data = string_member(source, "data");
    if (media == nullptr || data == nullptr) {
      ok = fail(path + ".source", "a base64 image needs a string media_type and data");
      return std::nullopt;
    }
    part.image_url.url = "data:" + *media + ";base64," + *data;
    return part;
  }
  if (*kind == "url") {
    const std::string* url = string_member(source, "url");
    if (url == nullptr) {
      ok = fail(path + ".source.url", "an image of source url needs a string url");
      return std::nullopt;
    }
    part.image_url.url = *url;
    return part;
  }
  // `ok` stays true here, so the caller carries on without the block.
  ++dropped_;  // a file id, which only the remote service can resolve
  return std::nullopt;
}

// Null, or an empty string, adds no message. A text-block array becomes one system message joined
// by "\n": blocks "a" and "b" give "a\nb". Non-text blocks are counted and skipped, and an array
// with no text blocks adds nothing. This runs before the messages are read, so the system message
// is first.
bool MessagesReader::system(const json::Value& value) {
  if (value.is_null()) return true;
  if (const std::string* text = value.as_string()) {
    if (!text->empty()) out_.messages.push_back(text_message(Role::System, *text));
    return true;
  }
  const json::Array* blocks = value.as_array();
  if (blocks == nullptr) return wrong_kind("system", value, "a string or an array of text blocks");
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    const json::Value& block = (*blocks)[i];
    const std::string* type = string_member(&block, "type");
    if (type == nullptr) return fail(index_path("system", i), "a block needs a string type");
    if (*type != "text") {
      ++dropped_;
      continue;
    }
    if (!text_of(block, index_path("system", i), texts.emplace_back())) return false;
  }
  if (!texts.empty()) out_.messages.push_back(text_message(Role::System, join_lines(texts)));
  return true;
}

// Content may be absent, null, a string or an array of text and image blocks. It becomes one tool
// message whose tool_call_id is the tool_use_id. Other block types in the array are counted and
// skipped.
bool MessagesReader::tool_result(const json::Value& block, const std::string& path,
                                 std::vector<ContentPart>& images) {
  const std::string* id = string_member(&block, "tool_use_id");
  if (id == nullptr) return fail(path + ".tool_use_id", "a tool_result block needs a string tool_use_id");
  std::vector<std::string> texts;
  const json::Value* content = member(block, "content");
  if (content == nullptr || content->is_null()) {
    // no content: an empty result
  } else if (const std::string* text = content->as_string()) {
    texts.push_back(*text);
  } else if (const json::Array* parts = content->as_array()) {
    for (std::size_t i = 0; i < parts->size(); ++i) {
      const json::Value& part = (*parts)[i];
      const std::string part_path = index_path(path + ".content", i);
      const std::string* type = string_member(&part, "type");
      if (type == nullptr) return fail(part_path, "a block needs a string type");
      if (*type == "text") {
        if (!text_of(part, part_path, texts.emplace_back())) return false;
      } else if (*type == "image") {
        bool ok = true;
        std::optional<ContentPart> image_part = image(part, part_path, ok);
        if (!ok) return false;
        // An unsupported image source yields nullopt with ok true and is simply not added.
        if (image_part) images.push_back(std::move(*image_part));
      } else {
        ++dropped_;
      }
    }
  } else {
    return wrong_kind(path + ".content", *content, "a string or an array of blocks");
  }
  std::string text = join_lines(texts);
  // The prefix is added even to an empty text, which then reads "Error: ".
  if (is_true(member(block, "is_error"))) text = "Error: " + text;
  ChatMessage message = text_message(Role::Tool, std::move(text));
  message.tool_call_id = *id;
  // Pushed at once, so this turn's tool messages land in out_.messages before its user message,
  // which user_blocks pushes only after its loop.
  out_.messages.push_back(std::move(message));
  return true;
}

// Text and image blocks gather into one user message pushed last. Tool results are pushed as tool
// messages along the way, and other blocks are counted.
bool MessagesReader::user_blocks(const json::Array& blocks, const std::string& path) {
  std::vector<ContentPart> parts;        // the turn's own text and images
  std::vector<ContentPart> tool_images;  // images the tool results held
  bool any_image = false;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const json::Value& block = blocks[i];
    const std::string block_path = index_path(path + ".content", i);
    const std::string* type = string_member(&block, "type");
    if (type == nullptr) return fail(block_path, "a block needs a string type");
    if (*type == "text") {
      ContentPart& part = parts.emplace_back();
      if (!text_of(block, block_path, part.text)) return false;
    } else if (*type == "image") {
      bool ok = true;
      std::optional<ContentPart> part = image(block, block_path, ok);
      if (!ok) return false;
      if (part) {
        parts.push_back(std::move(*part));
        any_image = true;
      }
    } else if (*type == "tool_result") {
      if (!tool_result(block, block_path, tool_images)) return false;
    } else {
      ++dropped_;
    }
  }
  // Images from tool results go ahead of the turn's own parts, and their presence alone forces
  // array content.
  if (!tool_images.empty()) {
    any_image = true;
    parts.insert(parts.begin(), std::make_move_iterator(tool_images.begin()),
                 std::make_move_iterator(tool_images.end()));
  }
  // Nothing pushed here for a turn of tool results and dropped blocks only; its tool messages are
  // already in out_.
  if (parts.empty()) return true;  // a turn of tool results only
  ChatMessage message;
  message.role = Role::User;
  // Without images, every part is a text part (each image sets any_image), so the content
  // collapses to one string joined by "\n".
  if (any_image) {
    message.content.v = std::move(parts);
  } else {
    std::vector<std::string> texts;
    for (ContentPart& part : parts) texts.push_back(std::move(part.text));
    message.content.v = join_lines(texts);
  }
  out_.messages.push_back(std::move(message));
  return true;
}

// Always pushes one assistant message, even when every block was dropped; its content is then "".
// Text blocks are joined by "\n", and tool_use blocks become function tool calls.
bool MessagesReader::assistant_blocks(const json::Array& blocks, const std::string& path) {
  std::vector<std::string> texts;
  std::vector<wire::ToolCall> calls;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const json::Value& block = blocks[i];
    const std::string block_path = index_path(path + ".content", i);
    const std::string* type = string_member(&block, "type");
    if (type == nullptr) return fail(block_path, "a block needs a string type");
    if (*type == "text") {
      if (!text_of(block, block_path, texts.emplace_back())) return false;
    } else if (*type == "tool_use") {
      const std::string* id = string_member(&block, "id");
      const std::string* name = string_member(&block, "name");
      if (id == nullptr || name == nullptr) return fail(block_path, "a tool_use block needs a string id and name");
      const json::Value* input = member(block, "input");
      wire::ToolCall& call = calls.emplace_back();
      call.id = *id;
      call.type = "function";
      call.function.name = *name;
      // The input goes back out as JSON text whatever its kind; a missing input becomes "{}".
      call.function.arguments = input == nullptr ? "{}" : json::to_string(*input);
    } else {
      ++dropped_;  // thinking, redacted_thinking, server tool blocks...
    }
  }
  ChatMessage message;
  message.role = Role::Assistant;
  // Content is null only when there are tool calls and no text at all.
  if (texts.empty() && !calls.empty()) {
    message.content.v = wire::NoContent::Null;
  } else {
    message.content.v = join_lines(texts);
  }
  if (!calls.empty()) message.tool_calls = std::move(calls);
  out_.messages.push_back(std::move(message));
  return true;
}

// Only "user" and "assistant" roles are accepted, so a system turn inside messages fails. String
// content becomes a text message directly, and arrays are dispatched by role.
bool MessagesReader::message(const json::Value& value, const std::string& path) {
  if (value.as_object() == nullptr) return wrong_kind(path, value, "a message object");
  const std::string* role = string_member(&value, "role");
  if (role == nullptr || (*role != "user" && *role != "assistant")) {
    return fail(path + ".role", "expected \"user\" or \"assistant\"");
  }
  const bool user = *role == "user";
  const json::Value* content = member(value, "content");
  if (content == nullptr) return fail(path + ".content", "a message needs content");
  if (const std::string* text = content->as_string()) {
    out_.messages.push_back(text_message(user ? Role::User : Role::Assistant, *text));
    return true;
  }
  const json::Array* blocks = content->as_array();
  if (blocks == nullptr) return wrong_kind(path + ".content", *content, "a string or an array of blocks");
  return user ? user_blocks(*blocks, path) : assistant_blocks(*blocks, path);
}

// Each entry needs a string name. An entry with no input_schema is counted and skipped, and
// input_schema is copied as the parameters whatever its kind. out_.tools stays unset when no entry
// remains.
bool MessagesReader::tools(const json::Value& value) {
  if (value.is_null()) return true;
  const json::Array* list = value.as_array();
  if (list == nullptr) return wrong_kind("tools", value, "an array of tools");
  std::vector<wire::Tool> tools;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json::Value& tool = (*list)[i];
    const std::string path = index_path("tools", i);
    const std::string* name = string_member(&tool, "name");
    if (name == nullptr) return fail(path + ".name", "a tool needs a string name");
    const json::Value* schema = member(tool, "input_schema");
    if (schema == nullptr) {
      ++dropped_;  // a server tool (web search, code execution...): the remote service runs those
      continue;
    }
    wire::Tool& t = tools.emplace_back();
    t.type = "function";
    t.function.name = *name;
    if (const std::string* description = string_member(&tool, "description")) t.function.description = *description;
    t.function.parameters = *schema;
  }
  if (!tools.empty()) out_.tools = std::move(tools);
  return true;
}

bool MessagesReader::tool_choice(const json::Value& value) {
  if (value.is_null()) return true;
  const std::string* type = string_member(&value, "type");
  if (type == nullptr) return fail("tool_choice", "a tool choice needs a string type");
  // auto and none pass through as written; any becomes "required" and tool becomes the named
  // function.
  if (*type == "auto" || *type == "none") {
    out_.tool_choice = wire::ToolChoice{*type};
  } else if (*type == "any") {
    out_.tool_choice = wire::ToolChoice{std::string("required")};
  } else if (*type == "tool") {
    const std::string* name = string_member(&value, "name");
    if (name == nullptr) return fail("tool_choice.name", "a tool choice of type tool needs a string name");
    out_.tool_choice = wire::ToolChoice{wire::ToolChoiceObject{"function", {*name}}};
  } else {
    return fail("tool_choice.type", "expected \"auto\", \"any\", \"tool\" or \"none\"");
  }
  // Read only after a valid type, so a bad type fails before this flag is looked at.
  if (is_true(member(value, "disable_parallel_tool_use"))) out_.extra.emplace("parallel_tool_calls", false);
  return true;
}

// The body must be an object with a messages array; every other member listed here is optional,
// and null counts as absent for the scalar members.
bool MessagesReader::request(const json::Value& body) {
  if (body.as_object() == nullptr) return wrong_kind("", body, "a JSON object");
  // System comes first, so its message precedes every converted turn.
  if (const json::Value* s = member(body, "system"); s != nullptr && !system(*s)) return false;
  const json::Value* messages = member(body, "messages");
  if (messages == nullptr || messages->as_array() == nullptr) {
    return fail("messages", "a Messages request needs an array of messages");
  }
  for (std::size_t i = 0; i < messages->as_array()->size(); ++i) {
    if (!message((*messages->as_array())[i], index_path("messages", i))) return false;
  }
  if (const json::Value* t = member(body, "tools"); t != nullptr && !tools(*t)) return false;
  if (const json::Value* c = member(body, "tool_choice"); c != nullptr && !tool_choice(*c)) return false;
  // Absent or null leaves max_tokens unset; otherwise it must be a count that fits in 32 bits.
  if (!read_token_limit(member(body, "max_tokens"), out_.max_tokens)) {
    return fail("max_tokens", "expected a count of tokens");
  }
  if (!read_float(member(body, "temperature"), out_.temperature)) return fail("temperature", "expected a number");
  if (!read_float(member(body, "top_p"), out_.top_p)) return fail("top_p", "expected a number");
  // Chat has no top_k field, so the checked value travels in extra as given.
  if (const json::Value* top_k = member(body, "top_k"); top_k != nullptr && !top_k->is_null()) {
    if (!count_of(top_k)) return fail("top_k", "expected a count");
    out_.extra.emplace("top_k", *top_k);
  }
  if (const json::Value* stop = member(body, "stop_sequences"); stop != nullptr && !stop->is_null()) {
    const json::Array* list = stop->as_array();
    if (list == nullptr) return wrong_kind("stop_sequences", *stop, "an array of strings");
    std::vector<std::string> sequences;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::string* s = (*list)[i].as_string();
      if (s == nullptr) return wrong_kind(index_path("stop_sequences", i), (*list)[i], "a string");
      sequences.push_back(*s);
    }
    // An empty stop_sequences array sets no stop.
    if (!sequences.empty()) out_.stop = std::move(sequences);
  }
  // Stream is read last, and its result is the overall result.
  return read_stream(body, stream_);
}

}  // namespace

// A body that is not JSON gets the syntax refusal, and JSON of the wrong shape gets the reader's
// refusal. The request's model is always `model`, whatever the body names.
Result<ChatCall, wire::DecodeRefusal> messages_to_chat(std::string_view body, std::string_view model) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return Err{wire::syntax_refusal(body, parsed.error())};
  wire::ChatCompletionRequest request;
  request.model = std::string(model);
  MessagesReader reader(request);
  if (!reader.request(*parsed)) return Err{reader.refusal()};
  // finish_call adds the stream options when streaming and computes the input estimate from the
  // encoded body.
  return finish_call(request, reader.stream(), reader.dropped());
}

}  // namespace korvalin::translate
