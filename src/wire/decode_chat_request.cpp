// Decoding: the DOM parser validates the whole body (400 on failure); the typed walk over its
// tree then fills the records (422 on failure). The tree has no source positions, so a failure
// keeps the path of the value at fault and the text is searched for its place only then.

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "json/from_dom.h"
#include "util/debug_string.h"
#include "wire/chat_request.h"
#include "wire/json_path.h"
#include "wire/syntax_error.h"
#include "wire/text_position.h"

namespace korvalin::wire {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string double_text(double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, r.ptr);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

// How a value that does not fit is named in messages: "integer `5`", "string \"x\"", "map".
std::string unexpected(element e) {
  switch (e.type()) {
    case element_type::NULL_VALUE: return "null";
    case element_type::BOOL: return fmt::format("boolean `{}`", e.get_bool().value_unsafe());
    case element_type::INT64: return fmt::format("integer `{}`", e.get_int64().value_unsafe());
    case element_type::UINT64: return fmt::format("integer `{}`", e.get_uint64().value_unsafe());
    case element_type::DOUBLE: return "floating point `" + double_text(e.get_double().value_unsafe()) + "`";
    case element_type::STRING: return "string " + debug_quote(e.get_string().value_unsafe());
    case element_type::ARRAY: return "sequence";
    case element_type::OBJECT: return "map";
  }
  return "value";
}

bool is_container(element e) { return e.is_array() || e.is_object(); }

// Nearest float, with magnitudes beyond the float range becoming infinite.
float to_float(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (std::fabs(d) >= kOverflow) return std::signbit(d) ? -INFINITY : INFINITY;
  return static_cast<float>(d);
}

// Counts each named key of one object so a repeated one is caught.
class Seen {
 public:
  bool first(unsigned bit) {
    bool fresh = (bits_ & bit) == 0;
    bits_ |= bit;
    return fresh;
  }
  bool has(unsigned bit) const { return (bits_ & bit) != 0; }

 private:
  unsigned bits_ = 0;
};

std::optional<std::string> plain_string(element e) {
  std::string_view s;
  if (e.get_string().get(s)) return std::nullopt;
  return std::string(s);
}

// The forms of the untagged content and tool choice are tried without messages of their own:
// whatever fails inside, the refusal names the untagged enum.

std::optional<ContentPart> content_part(element e) {
  simdjson::dom::object object;
  if (e.get_object().get(object)) return std::nullopt;
  std::optional<std::string_view> tag;
  for (auto field : object) {
    if (field.key != "type") continue;
    std::string_view value;
    if (tag || field.value.get_string().get(value)) return std::nullopt;
    tag = value;
  }
  if (tag == "text") {
    std::optional<std::string> text;
    for (auto field : object) {
      if (field.key != "text") continue;
      if (text || !(text = plain_string(field.value))) return std::nullopt;
    }
    if (!text) return std::nullopt;
    ContentPart part;
    part.type = ContentPart::Type::Text;
    part.text = std::move(*text);
    return part;
  }
  if (tag != "image_url") return std::nullopt;
  std::optional<ImageUrl> image;
  for (auto field : object) {
    if (field.key != "image_url") continue;
    simdjson::dom::object fields;
    if (image || field.value.get_object().get(fields)) return std::nullopt;
    image.emplace();
    Seen seen;
    for (auto f : fields) {
      if (f.key == "url") {
        if (!seen.first(1)) return std::nullopt;
        auto url = plain_string(f.value);
        if (!url) return std::nullopt;
        image->url = std::move(*url);
      } else if (f.key == "detail") {
        if (!seen.first(2)) return std::nullopt;
        if (f.value.is_null()) continue;
        if (!(image->detail = plain_string(f.value))) return std::nullopt;
      }
    }
    if (!seen.has(1)) return std::nullopt;
  }
  if (!image) return std::nullopt;
  ContentPart part;
  part.type = ContentPart::Type::ImageUrl;
  part.image_url = std::move(*image);
  return part;
}

std::optional<MessageContent> message_content(element e) {
  std::string_view text;
  if (!e.get_string().get(text)) return MessageContent{std::string(text)};
  simdjson::dom::array array;
  if (e.get_array().get(array)) return std::nullopt;
  std::vector<ContentPart> parts;
  parts.reserve(array.size());
  for (element item : array) {
    auto part = content_part(item);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
  }
  return MessageContent{std::move(parts)};
}

std::optional<ToolChoice> tool_choice(element e) {
  std::string_view text;
  if (!e.get_string().get(text)) return ToolChoice{std::string(text)};
  simdjson::dom::object object;
  if (e.get_object().get(object)) return std::nullopt;
  ToolChoiceObject choice;
  Seen seen;
  for (auto field : object) {
    if (field.key == "type") {
      auto type = plain_string(field.value);
      if (!seen.first(1) || !type) return std::nullopt;
      choice.type = std::move(*type);
    } else if (field.key == "function") {
      simdjson::dom::object function;
      if (!seen.first(2) || field.value.get_object().get(function)) return std::nullopt;
      Seen named;
      for (auto f : function) {
        if (f.key != "name") continue;
        auto name = plain_string(f.value);
        if (!named.first(1) || !name) return std::nullopt;
        choice.function.name = std::move(*name);
      }
      if (!named.has(1)) return std::nullopt;
    }
  }
  if (!seen.has(1) || !seen.has(2)) return std::nullopt;
  return ToolChoice{std::move(choice)};
}

class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  bool request(element e, ChatCompletionRequest& out);
  DecodeRefusal refusal() const;

 private:
  // Where a failure is placed: just after the opening of the value, after its end, or after the
  // key of the member that the path ends with (a repeated key).
  enum class Place { Open, End, Key };

  bool fail(std::string message, Place place) {
    message_ = std::move(message);
    place_ = place;
    fault_path_ = path_;
    return false;
  }
  bool invalid_type(element e, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", unexpected(e), expected),
                is_container(e) ? Place::Open : Place::End);
  }
  bool missing(std::string_view field) { return fail(fmt::format("missing field `{}`", field), Place::End); }
  bool repeated(std::string_view field) { return fail(fmt::format("duplicate field `{}`", field), Place::Key); }

  // Calls on_member(key, value) for every member, in text order, with the path extended.
  template <class OnMember>
  bool members(element e, std::string_view expected, OnMember on_member) {
    simdjson::dom::object object;
    if (e.get_object().get(object)) return invalid_type(e, expected);
    std::size_t index = 0;
    for (auto field : object) {
      path_.push_back(PathStep{true, index++, field.key});
      if (!on_member(field.key, field.value)) return false;
      path_.pop_back();
    }
    return true;
  }

  template <class T, class OnItem>
  bool sequence(element e, std::vector<T>& out, OnItem on_item) {
    simdjson::dom::array array;
    if (e.get_array().get(array)) return invalid_type(e, "a sequence");
    out.reserve(array.size());
    std::size_t index = 0;
    for (element item : array) {
      path_.push_back(PathStep{false, index++, {}});
      if (!on_item(item, out.emplace_back())) return false;
      path_.pop_back();
    }
    return true;
  }

  // A null value leaves an optional field absent.
  template <class T, class Decode>
  bool optional(element e, std::optional<T>& out, Decode decode) {
    if (e.is_null()) {
      out.reset();
      return true;
    }
    return decode(e, out.emplace());
  }

  bool string(element e, std::string& out) {
    std::string_view s;
    if (e.get_string().get(s)) return invalid_type(e, "a string");
    out.assign(s);
    return true;
  }
  bool boolean(element e, bool& out) {
    if (e.get_bool().get(out)) return invalid_type(e, "a boolean");
    return true;
  }
  bool number(element e, float& out);
  bool count(element e, std::uint32_t& out);
  bool role(element e, Role& out);
  bool strings(element e, std::vector<std::string>& out) {
    return sequence(e, out, [&](element item, std::string& s) { return string(item, s); });
  }
  bool message(element e, ChatMessage& out);
  bool tool_call(element e, ToolCall& out);
  bool tool(element e, Tool& out);
  bool stream_options(element e, StreamOptions& out);

  std::string_view text_;
  std::vector<PathStep> path_;
  std::string message_;
  Place place_ = Place::End;
  std::vector<PathStep> fault_path_;
};

bool Decoder::number(element e, float& out) {
  switch (e.type()) {
    case element_type::INT64: out = static_cast<float>(e.get_int64().value_unsafe()); return true;
    case element_type::UINT64: out = static_cast<float>(e.get_uint64().value_unsafe()); return true;
    case element_type::DOUBLE: out = to_float(e.get_double().value_unsafe()); return true;
    default: return invalid_type(e, "f32");
  }
}

bool Decoder::count(element e, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (e.type() == element_type::INT64) {
    std::int64_t signed_value = e.get_int64().value_unsafe();
    if (signed_value < 0) return fail(fmt::format("invalid value: integer `{}`, expected u32", signed_value), Place::End);
    value = static_cast<std::uint64_t>(signed_value);
  } else if (e.type() == element_type::UINT64) {
    value = e.get_uint64().value_unsafe();
  } else {
    return invalid_type(e, "u32");
  }
  if (value > UINT32_MAX) return fail(fmt::format("invalid value: integer `{}`, expected u32", value), Place::End);
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool Decoder::role(element e, Role& out) {
  std::string_view name;
  if (e.get_string().get(name)) return invalid_type(e, "enum Role");
  for (Role r : {Role::System, Role::User, Role::Assistant, Role::Tool}) {
    if (name == role_name(r)) {
      out = r;
      return true;
    }
  }
  return fail(fmt::format("unknown variant `{}`, expected one of `system`, `user`, `assistant`, `tool`", name),
              Place::End);
}

bool Decoder::stream_options(element e, StreamOptions& out) {
  Seen seen;
  bool ok = members(e, "struct StreamOptions", [&](std::string_view key, element value) {
    if (key != "include_usage") return true;
    return seen.first(1) ? boolean(value, out.include_usage) : repeated(key);
  });
  if (!ok) return false;
  return seen.has(1) || missing("include_usage");
}

bool Decoder::tool(element e, Tool& out) {
  Seen seen;
  bool ok = members(e, "struct Tool", [&](std::string_view key, element value) {
    if (key == "type") return seen.first(1) ? string(value, out.type) : repeated(key);
    if (key != "function") return true;
    if (!seen.first(2)) return repeated(key);
    ToolFunction& f = out.function;
    Seen inner;
    bool done = members(value, "struct ToolFunction", [&](std::string_view k, element v) {
      if (k == "name") return inner.first(1) ? string(v, f.name) : repeated(k);
      if (k == "description") return inner.first(2) ? string(v, f.description) : repeated(k);
      if (k != "parameters") return true;
      if (!inner.first(4)) return repeated(k);
      f.parameters = json::from_dom(v);
      return true;
    });
    if (!done) return false;
    if (!inner.has(1)) return missing("name");
    if (!inner.has(2)) return missing("description");
    return inner.has(4) || missing("parameters");
  });
  if (!ok) return false;
  if (!seen.has(1)) return missing("type");
  return seen.has(2) || missing("function");
}

bool Decoder::tool_call(element e, ToolCall& out) {
  Seen seen;
  bool ok = members(e, "struct ToolCall", [&](std::string_view key, element value) {
    if (key == "id") return seen.first(1) ? string(value, out.id) : repeated(key);
    if (key == "type") return seen.first(2) ? string(value, out.type) : repeated(key);
    if (key != "function") return true;
    if (!seen.first(4)) return repeated(key);
    Seen inner;
    bool done = members(value, "struct ToolCallFunction", [&](std::string_view k, element v) {
      if (k == "name") return inner.first(1) ? string(v, out.function.name) : repeated(k);
      if (k == "arguments") return inner.first(2) ? string(v, out.function.arguments) : repeated(k);
      return true;
    });
    if (!done) return false;
    if (!inner.has(1)) return missing("name");
    return inner.has(2) || missing("arguments");
  });
  if (!ok) return false;
  if (!seen.has(1)) return missing("id");
  if (!seen.has(2)) return missing("type");
  return seen.has(4) || missing("function");
}

bool Decoder::message(element e, ChatMessage& out) {
  Seen seen;
  bool ok = members(e, "struct ChatMessage", [&](std::string_view key, element value) {
    if (key == "role") return seen.first(1) ? role(value, out.role) : repeated(key);
    if (key == "content") {
      if (!seen.first(2)) return repeated(key);
      auto content = message_content(value);
      if (!content) return fail("data did not match any variant of untagged enum MessageContent", Place::End);
      out.content = std::move(*content);
      return true;
    }
    if (key == "name") {
      return seen.first(4) ? optional(value, out.name, [&](element v, std::string& s) { return string(v, s); })
                           : repeated(key);
    }
    if (key == "tool_call_id") {
      return seen.first(8)
                 ? optional(value, out.tool_call_id, [&](element v, std::string& s) { return string(v, s); })
                 : repeated(key);
    }
    if (key == "tool_calls") {
      if (!seen.first(16)) return repeated(key);
      return optional(value, out.tool_calls, [&](element v, std::vector<ToolCall>& calls) {
        return sequence(v, calls, [&](element item, ToolCall& call) { return tool_call(item, call); });
      });
    }
    out.extra.emplace(std::string(key), json::from_dom(value));
    return true;
  });
  if (!ok) return false;
  if (!seen.has(1)) return missing("role");
  return seen.has(2) || missing("content");
}

bool Decoder::request(element e, ChatCompletionRequest& out) {
  enum : unsigned {
    kModel = 1u << 0,
    kMessages = 1u << 1,
    kTemperature = 1u << 2,
    kTopP = 1u << 3,
    kMaxTokens = 1u << 4,
    kStream = 1u << 5,
    kStreamOptions = 1u << 6,
    kTools = 1u << 7,
    kToolChoice = 1u << 8,
    kStop = 1u << 9,
  };
  auto number_field = [&](element v, float& f) { return number(v, f); };
  Seen seen;
  bool ok = members(e, "struct ChatCompletionRequest", [&](std::string_view key, element value) {
    if (key == "model") return seen.first(kModel) ? string(value, out.model) : repeated(key);
    if (key == "messages") {
      if (!seen.first(kMessages)) return repeated(key);
      return sequence(value, out.messages, [&](element item, ChatMessage& m) { return message(item, m); });
    }
    if (key == "temperature") {
      return seen.first(kTemperature) ? optional(value, out.temperature, number_field) : repeated(key);
    }
    if (key == "top_p") return seen.first(kTopP) ? optional(value, out.top_p, number_field) : repeated(key);
    if (key == "max_tokens") {
      if (!seen.first(kMaxTokens)) return repeated(key);
      return optional(value, out.max_tokens, [&](element v, std::uint32_t& n) { return count(v, n); });
    }
    if (key == "stream") {
      if (!seen.first(kStream)) return repeated(key);
      return optional(value, out.stream, [&](element v, bool& b) { return boolean(v, b); });
    }
    if (key == "stream_options") {
      if (!seen.first(kStreamOptions)) return repeated(key);
      return optional(value, out.stream_options, [&](element v, StreamOptions& o) { return stream_options(v, o); });
    }
    if (key == "tools") {
      if (!seen.first(kTools)) return repeated(key);
      return optional(value, out.tools, [&](element v, std::vector<Tool>& tools) {
        return sequence(v, tools, [&](element item, Tool& t) { return tool(item, t); });
      });
    }
    if (key == "tool_choice") {
      if (!seen.first(kToolChoice)) return repeated(key);
      if (value.is_null()) return true;
      out.tool_choice = tool_choice(value);
      return out.tool_choice.has_value() ||
             fail("data did not match any variant of untagged enum ToolChoice", Place::End);
    }
    if (key == "stop") {
      if (!seen.first(kStop)) return repeated(key);
      return optional(value, out.stop, [&](element v, std::vector<std::string>& s) { return strings(v, s); });
    }
    out.extra.emplace(std::string(key), json::from_dom(value));
    return true;
  });
  if (!ok) return false;
  if (!seen.has(kModel)) return missing("model");
  return seen.has(kMessages) || missing("messages");
}

DecodeRefusal Decoder::refusal() const {
  std::span<const PathStep> steps = fault_path_;
  std::size_t end = 0;
  if (place_ == Place::Key && !steps.empty()) {
    std::size_t member = steps.back().index;
    steps = steps.first(steps.size() - 1);
    end = member_key_end(text_, value_start(text_, steps), member);
  } else if (place_ == Place::Open) {
    end = value_start(text_, steps) + 1;
  } else {
    end = value_end(text_, value_start(text_, steps));
  }
  std::string path = path_text(steps);
  if (!path.empty()) path += ": ";
  return DecodeRefusal{422, "Failed to deserialize the JSON body into the target type: " + path + message_ +
                                position_suffix(text_, end)};
}

}  // namespace

Result<ChatCompletionRequest, DecodeRefusal> decode_chat_request(const std::string& body) {
  // A parser per body: reusing one saves well under a microsecond and would keep the buffers
  // of the largest body seen alive in every thread.
  simdjson::dom::parser parser;
  element root;
  // parse(std::string) copies the body only when it lacks the padding.
  if (auto error = parser.parse(body).get(root)) {
    std::optional<SyntaxError> fault = find_syntax_error(body);
    std::string detail = fault ? fault->message + position_suffix(body, fault->end)
                               : simdjson::error_message(error) + position_suffix(body, body.size());
    return Err{DecodeRefusal{400, "Failed to parse the request body as JSON: " + detail}};
  }
  ChatCompletionRequest request;
  Decoder decoder(body);
  if (!decoder.request(root, request)) return Err{decoder.refusal()};
  return request;
}

}  // namespace korvalin::wire
