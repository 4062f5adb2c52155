/*
 * Reads a Responses body into a chat completion request. ResponsesReader writes straight into a
 * ChatCompletionRequest as it walks the body's members, and ReaderFault keeps the first member it
 * refuses. request() drives the walk in a set order: it refuses the stateful members, reads
 * instructions and input items, puts the gathered system texts in front, and then reads tools,
 * tool_choice and the sampling members. Anything the local model cannot take is counted in
 * dropped_ rather than refused. responses_to_chat parses the JSON, runs the reader and hands the
 * request, the stream flag and the drop count to finish_call.
 */
#include "translate/responses_request.h"

#include <algorithm>
#include <utility>

#include "translate/json_access.h"
#include "translate/request_building.h"

namespace korvalin::translate {

namespace {

using wire::ChatMessage;
using wire::ContentPart;
using wire::Role;

// The JSON text of {"input": <text>}: a custom tool call's arguments.
std::string custom_arguments(const std::string& input) {
  // kCustomToolArgument is the one property that tools() gives a free-form tool, so a past call's
  // raw input goes back under that key, as the object with the single member "input".
  json::Object arguments;
  arguments.emplace(std::string(kCustomToolArgument), input);
  return json::to_string(json::Value(std::move(arguments)));
}

// Each private step returns false right after fail or wrong_kind, and every caller stops on false,
// so refusal() reports the first member at fault. The collected texts and names stay in the reader
// until request() and responses_to_chat use them.
class ResponsesReader : public ReaderFault {
 public:
  explicit ResponsesReader(wire::ChatCompletionRequest& out) : ReaderFault("Responses"), out_(out) {}

  bool request(const json::Value& body);
  std::size_t dropped() const { return dropped_; }
  bool stream() const { return stream_; }
  std::vector<std::string>& custom_tools() { return custom_tools_; }

 private:
  bool item(const json::Value& item, const std::string& path);
  bool message(const json::Value& item, const std::string& path);
  // The text and image parts of a message's content, or of a tool output given as parts.
  bool parts(const json::Value& content, const std::string& path, std::vector<ContentPart>& out);
  bool tool_call(const json::Value& item, const std::string& path, bool custom);
  bool tool_output(const json::Value& item, const std::string& path);
  bool tools(const json::Value& value);
  bool tool_choice(const json::Value& value);

  wire::ChatCompletionRequest& out_;
  // These are the texts of instructions and of system and developer messages, in input order. They
  // are joined into one system message only after all items are read.
  std::vector<std::string> instructions_;
  // These are the names of the free-form tools, moved into the ChatCall so that answers can turn
  // calls of these names back into custom_tool_call items.
  std::vector<std::string> custom_tools_;
  // This counts each part, item, tool or image that is skipped rather than refused.
  std::size_t dropped_ = 0;
  bool stream_ = false;
};

// A string is one text part. In an array, each part needs a string type: text-like types give a
// text part, input_image with a URL gives an image part, and any other type is counted as dropped
// and skipped.
bool ResponsesReader::parts(const json::Value& content, const std::string& path, std::vector<ContentPart>& out) {
  if (const std::string* text = content.as_string()) {
    ContentPart& part = out.emplace_back();
    part.text = *text;
    return true;
  }
  const json::Array* list = content.as_array();
  if (list == nullptr) return wrong_kind(path, content, "a string or an array of content parts");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json::Value& part = (*list)[i];
    const std::string part_path = index_path(path, i);
    const std::string* type = string_member(&part, "type");
    if (type == nullptr) return fail(part_path, "a content part needs a string type");
    if (*type == "input_text" || *type == "output_text" || *type == "text" || *type == "refusal") {
      // The text key is "text" for every text-like type except refusal, which keeps its text under
      // "refusal".
      const std::string* text = string_member(&part, *type == "refusal" ? "refusal" : "text");
      if (text == nullptr) return fail(part_path, "a content part of type " + *type + " needs its text as a string");
      ContentPart& p = out.emplace_back();
      p.text = *text;
    } else if (*type == "input_image") {
      const std::string* url = string_member(&part, "image_url");
      if (url == nullptr) {
        ++dropped_;  // an image by file id, which only the remote service can resolve
        continue;
      }
      ContentPart& p = out.emplace_back();
      p.type = ContentPart::Type::ImageUrl;
      p.image_url.url = *url;
      // A detail of "auto" is left unset, so only an explicit choice is sent on.
      if (const std::string* detail = string_member(&part, "detail"); detail != nullptr && *detail != "auto") {
        p.image_url.detail = *detail;
      }
    } else {
      ++dropped_;  // input_file, audio...
    }
  }
  return true;
}

// System and developer messages only feed instructions_. A user message with images keeps its
// whole part list. Assistant messages, and user messages with text only, become one joined string.
bool ResponsesReader::message(const json::Value& item, const std::string& path) {
  const std::string* role = string_member(&item, "role");
  if (role == nullptr) return fail(path + ".role", "a message needs a string role");
  const json::Value* content = member(item, "content");
  if (content == nullptr) return fail(path + ".content", "a message needs content");
  std::vector<ContentPart> list;
  if (!parts(*content, path + ".content", list)) return false;
  // Any part that is not text is an image, because parts() creates only text and image parts.
  const bool any_image = std::any_of(list.begin(), list.end(),
                                     [](const ContentPart& p) { return p.type != ContentPart::Type::Text; });
  std::vector<std::string> texts;
  for (const ContentPart& p : list) {
    if (p.type == ContentPart::Type::Text) texts.push_back(p.text);
  }
  if (*role == "system" || *role == "developer") {
    if (any_image) ++dropped_;  // an instruction's images: a system message takes text only
    // For example, a developer message with parts "a" and "b" adds them as two lines. A message
    // with no text adds nothing, so the joined instructions get no empty line.
    if (!texts.empty()) instructions_.push_back(join_lines(texts));
    return true;
  }
  if (*role != "user" && *role != "assistant") {
    return fail(path + ".role", "expected \"user\", \"assistant\", \"system\" or \"developer\"");
  }
  ChatMessage message;
  message.role = *role == "user" ? Role::User : Role::Assistant;
  if (any_image && message.role == Role::User) {
    message.content.v = std::move(list);
  } else {
    // An assistant message loses its images and counts a single drop, however many images it had.
    if (any_image) ++dropped_;
    message.content.v = join_lines(texts);
  }
  out_.messages.push_back(std::move(message));
  return true;
}

// Both call kinds become function calls, and the item's call_id becomes the chat call id. A custom
// call's input is wrapped by custom_arguments.
bool ResponsesReader::tool_call(const json::Value& item, const std::string& path, bool custom) {
  const std::string* call_id = string_member(&item, "call_id");
  const std::string* name = string_member(&item, "name");
  if (call_id == nullptr || name == nullptr) return fail(path, "a tool call needs a string call_id and name");
  const std::string* payload = string_member(&item, custom ? "input" : "arguments");
  if (payload == nullptr) return fail(path, custom ? "a custom tool call needs a string input"
                                                   : "a function call needs its arguments as a string");
  wire::ToolCall call;
  call.id = *call_id;
  call.type = "function";
  call.function.name = *name;
  call.function.arguments = custom ? custom_arguments(*payload) : *payload;
  // Calls join the assistant message they follow, so that a turn's calls stay one message.
  if (out_.messages.empty() || out_.messages.back().role != Role::Assistant) {
    ChatMessage message;
    message.role = Role::Assistant;
    message.content.v = wire::NoContent::Null;
    out_.messages.push_back(std::move(message));
  }
  ChatMessage& assistant = out_.messages.back();
  // tool_calls is created at the first call, so an assistant message without calls leaves it
  // unset.
  if (!assistant.tool_calls) assistant.tool_calls.emplace();
  assistant.tool_calls->push_back(std::move(call));
  return true;
}

// Both output kinds become one tool message that answers call_id. The output may be a string or a
// part list, and only its text is kept, joined by line ends.
bool ResponsesReader::tool_output(const json::Value& item, const std::string& path) {
  const std::string* call_id = string_member(&item, "call_id");
  if (call_id == nullptr) return fail(path + ".call_id", "a tool output needs a string call_id");
  const json::Value* output = member(item, "output");
  if (output == nullptr) return fail(path + ".output", "a tool output needs an output");
  std::vector<ContentPart> list;
  if (!parts(*output, path + ".output", list)) return false;
  std::vector<std::string> texts;
  for (const ContentPart& p : list) {
    if (p.type == ContentPart::Type::Text) {
      texts.push_back(p.text);
    } else {
      ++dropped_;  // a tool message takes text only
    }
  }
  // An output with no text parts still yields a tool message with empty text, so the call keeps an
  // answer.
  ChatMessage message = text_message(Role::Tool, join_lines(texts));
  message.tool_call_id = *call_id;
  out_.messages.push_back(std::move(message));
  return true;
}

// A non-object item is refused. An item without a type is read as a message. Unknown types are
// counted and skipped, and the walk goes on.
bool ResponsesReader::item(const json::Value& item, const std::string& path) {
  if (item.as_object() == nullptr) return wrong_kind(path, item, "an input item object");
  const std::string* type = string_member(&item, "type");
  if (type == nullptr || *type == "message") return message(item, path);
  if (*type == "function_call") return tool_call(item, path, false);
  if (*type == "custom_tool_call") return tool_call(item, path, true);
  if (*type == "function_call_output") return tool_output(item, path);
  if (*type == "custom_tool_call_output") return tool_output(item, path);
  ++dropped_;  // reasoning, item references, built-in tool calls...
  return true;
}

// Null tools means none. Function and custom tools become chat functions, and other types are
// counted and skipped. out_.tools is set only when at least one tool remains, so a list of only
// built-in tools sends no tools.
bool ResponsesReader::tools(const json::Value& value) {
  if (value.is_null()) return true;
  const json::Array* list = value.as_array();
  if (list == nullptr) return wrong_kind("tools", value, "an array of tools");
  std::vector<wire::Tool> tools;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json::Value& tool = (*list)[i];
    const std::string path = index_path("tools", i);
    const std::string* type = string_member(&tool, "type");
    if (type == nullptr) return fail(path + ".type", "a tool needs a string type");
    if (*type != "function" && *type != "custom") {
      ++dropped_;
      continue;
    }
    const std::string* name = string_member(&tool, "name");
    if (name == nullptr) return fail(path + ".name", "a tool needs a string name");
    wire::Tool& t = tools.emplace_back();
    t.type = "function";
    t.function.name = *name;
    if (const std::string* description = string_member(&tool, "description")) t.function.description = *description;
    if (*type == "function") {
      const json::Value* parameters = member(tool, "parameters");
      if (parameters != nullptr && !parameters->is_null()) {
        t.function.parameters = *parameters;
      } else {
        // Absent or null parameters become {"type":"object","properties":{}}.
        t.function.parameters = json::Object{{"type", "object"}, {"properties", json::Object{}}};
      }
      continue;
    }
    // A free-form tool: its whole input is one string, described by its format when it has one.
    std::string about = "The whole input of the tool, as free-form text.";
    const json::Value* format = member(tool, "format");
    // The grammar is added only when format has a string syntax. For example, syntax "regex"
    // appends " It must follow this regex grammar:", a line end, and then the definition when it
    // is a string.
    if (const std::string* syntax = string_member(format, "syntax")) {
      about += " It must follow this " + *syntax + " grammar:\n";
      if (const std::string* definition = string_member(format, "definition")) about += *definition;
    }
    json::Object input{{"type", "string"}, {"description", about}};
    json::Object properties;
    properties.emplace(std::string(kCustomToolArgument), std::move(input));
    t.function.parameters = json::Object{{"type", "object"},
                                         {"properties", std::move(properties)},
                                         {"required", json::Array{std::string(kCustomToolArgument)}}};
    custom_tools_.push_back(*name);
  }
  if (!tools.empty()) out_.tools = std::move(tools);
  return true;
}

// A string must be one of the three modes. An object needs a string type, and only a function or
// custom type with a string name picks a tool, sent as a function choice. Other object types leave
// tool_choice unset.
bool ResponsesReader::tool_choice(const json::Value& value) {
  if (value.is_null()) return true;
  if (const std::string* mode = value.as_string()) {
    if (*mode != "auto" && *mode != "none" && *mode != "required") {
      return fail("tool_choice", "expected \"auto\", \"none\", \"required\" or a tool");
    }
    out_.tool_choice = wire::ToolChoice{*mode};
    return true;
  }
  const std::string* type = string_member(&value, "type");
  if (type == nullptr) return wrong_kind("tool_choice", value, "a string or a tool choice object");
  if (*type == "function" || *type == "custom") {
    const std::string* name = string_member(&value, "name");
    if (name == nullptr) return fail("tool_choice.name", "a tool choice naming a tool needs a string name");
    out_.tool_choice = wire::ToolChoice{wire::ToolChoiceObject{"function", {*name}}};
  }
  // allowed_tools, built-in tools: the model chooses as it would by default
  return true;
}

// The order of steps matters: input items are read before the system message is inserted, because
// system and developer items add to instructions_ during the walk. The insert at begin() then puts
// the system message ahead of every message.
bool ResponsesReader::request(const json::Value& body) {
  if (body.as_object() == nullptr) return wrong_kind("", body, "a JSON object");
  for (std::string_view key : {"previous_response_id", "conversation"}) {
    const json::Value* stateful = member(body, key);
    // A non-null value of either member is refused, since nothing from earlier calls is kept to
    // continue from.
    if (stateful != nullptr && !stateful->is_null()) {
      return fail(std::string(key), "the local model keeps no state between calls: send the whole conversation "
                                    "as input");
    }
  }
  if (const json::Value* instructions = member(body, "instructions"); instructions != nullptr) {
    if (const std::string* text = instructions->as_string()) {
      // An empty instructions string adds nothing.
      if (!text->empty()) instructions_.push_back(*text);
    } else if (!instructions->is_null()) {
      return wrong_kind("instructions", *instructions, "a string");
    }
  }
  if (const json::Value* input = member(body, "input"); input != nullptr && !input->is_null()) {
    if (const std::string* text = input->as_string()) {
      out_.messages.push_back(text_message(Role::User, *text));
    } else if (const json::Array* items = input->as_array()) {
      for (std::size_t i = 0; i < items->size(); ++i) {
        // The first failing item stops the walk, and its path, such as input[2].content[0], is
        // what the refusal names.
        if (!item((*items)[i], index_path("input", i))) return false;
      }
    } else {
      return wrong_kind("input", *input, "a string or an array of items");
    }
  }
  // The system message exists only when some instruction text was found.
  if (!instructions_.empty()) {
    out_.messages.insert(out_.messages.begin(), text_message(Role::System, join_lines(instructions_)));
  }
  if (const json::Value* t = member(body, "tools"); t != nullptr && !tools(*t)) return false;
  if (const json::Value* c = member(body, "tool_choice"); c != nullptr && !tool_choice(*c)) return false;
  if (!read_token_limit(member(body, "max_output_tokens"), out_.max_tokens)) {
    return fail("max_output_tokens", "expected a count of tokens");
  }
  if (!read_float(member(body, "temperature"), out_.temperature)) return fail("temperature", "expected a number");
  if (!read_float(member(body, "top_p"), out_.top_p)) return fail("top_p", "expected a number");
  if (const json::Value* parallel = member(body, "parallel_tool_calls"); parallel != nullptr) {
    // parallel_tool_calls is sent on only when it is a boolean. Any other kind is ignored rather
    // than refused.
    if (const bool* flag = std::get_if<bool>(&parallel->v)) out_.extra.emplace("parallel_tool_calls", *flag);
  }
  // stream is read last, and absent or null means no stream.
  return read_stream(body, stream_);
}

}  // namespace

// A body that does not parse is refused through syntax_refusal, and a reader fault through the
// refusal the reader recorded.
Result<ChatCall, wire::DecodeRefusal> responses_to_chat(std::string_view body, std::string_view model) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return Err{wire::syntax_refusal(body, parsed.error())};
  wire::ChatCompletionRequest request;
  request.model = std::string(model);
  ResponsesReader reader(request);
  if (!reader.request(*parsed)) return Err{reader.refusal()};
  ChatCall call = finish_call(request, reader.stream(), reader.dropped());
  // The custom tool names are moved out of the reader after finish_call, so the call carries them
  // for the answer and stream translators.
  call.custom_tools = std::move(reader.custom_tools());
  return call;
}

}  // namespace korvalin::translate
