// Decoding: the DOM parser validates the whole body (400 on failure); the typed walk over its
// tree then fills the records (422 on failure). The tree has no source positions, so a failure
// keeps the path of the value at fault and the text is searched for its place only then.

#include <simdjson.h>

#include <bitset>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "json/from_dom.h"
#include "json/scratch_parser.h"
#include "util/debug_string.h"
#include "wire/chat_request.h"
#include "wire/json_path.h"
#include "wire/value_name.h"

namespace korvalin::wire {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool is_container(element e) { return e.is_array() || e.is_object(); }

// Nearest float, with magnitudes beyond the float range becoming infinite.
float to_float(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (std::fabs(d) >= kOverflow) return std::signbit(d) ? -INFINITY : INFINITY;
  return static_cast<float>(d);
}

class Decoder;

// One member of a record: its key and how its value is read into the record. A record's members
// are a table of these, so a key's row number is also its place in the "seen" set.
template <class Record>
struct Field {
  std::string_view name;
  bool (*read)(Decoder&, element, Record&);
  bool required = false;  // a missing member is refused
};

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
    if (quiet_ > 0) return false;  // a form of an untagged enum that did not fit
    message_ = std::move(message);
    place_ = place;
    fault_path_ = path_;
    return false;
  }
  bool invalid_type(element e, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", value_name(e), expected),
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

  // Reads an object into a record: each member named in `fields` goes to its row's reader, in
  // text order; the others go to `extra` when the record keeps them, else are skipped. A
  // repeated member, and once the object is read a missing required one, are refused.
  template <class Record, std::size_t N>
  bool record(element e, std::string_view expected, const Field<Record> (&fields)[N], Record& out,
              json::Object* extra = nullptr) {
    std::bitset<N> seen;
    bool ok = members(e, expected, [&](std::string_view key, element value) {
      std::size_t i = 0;
      while (i < N && fields[i].name != key) ++i;
      if (i == N) {
        if (extra != nullptr) extra->emplace(std::string(key), json::from_dom(value));
        return true;
      }
      if (seen[i]) return repeated(key);
      seen[i] = true;
      return fields[i].read(*this, value, out);
    });
    if (!ok) return false;
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) return missing(fields[i].name);
    }
    return true;
  }

  template <class T>
  bool sequence(element e, std::vector<T>& out, bool (Decoder::*read_item)(element, T&)) {
    simdjson::dom::array array;
    if (e.get_array().get(array)) return invalid_type(e, "a sequence");
    out.reserve(array.size());
    std::size_t index = 0;
    for (element item : array) {
      path_.push_back(PathStep{false, index++, {}});
      if (!(this->*read_item)(item, out.emplace_back())) return false;
      path_.pop_back();
    }
    return true;
  }

  // A null value leaves an optional field absent.
  template <class T>
  bool optional(element e, std::optional<T>& out, bool (Decoder::*read)(element, T&)) {
    if (e.is_null()) {
      out.reset();
      return true;
    }
    return (this->*read)(e, out.emplace());
  }

  // The forms of an untagged enum are tried without messages of their own: whatever fails
  // inside, the refusal names the enum, placed at the end of the whole value.
  template <class Attempt>
  bool untagged(std::string_view name, Attempt attempt) {
    const std::size_t depth = path_.size();
    ++quiet_;
    const bool ok = attempt();
    --quiet_;
    path_.resize(depth);
    return ok || fail(fmt::format("data did not match any variant of untagged enum {}", name), Place::End);
  }

  bool string(element e, std::string& out) {
    std::string_view s;
    if (e.get_string().get(s)) return invalid_type(e, "a string");
    out.assign(s);
    return true;
  }
  bool optional_string(element e, std::optional<std::string>& out) { return optional(e, out, &Decoder::string); }
  // A model name is client-chosen and ends up in log lines and statistics: bounded.
  bool model_name(element e, std::string& out) {
    if (!string(e, out)) return false;
    if (out.size() <= kMaxModelNameBytes) return true;
    return fail(fmt::format("invalid length {}, expected a model name of at most {} bytes", out.size(),
                            kMaxModelNameBytes),
                Place::End);
  }
  bool boolean(element e, bool& out) {
    if (e.get_bool().get(out)) return invalid_type(e, "a boolean");
    return true;
  }
  bool number(element e, float& out);
  bool count(element e, std::uint32_t& out);
  bool role(element e, Role& out);
  bool strings(element e, std::vector<std::string>& out) { return sequence(e, out, &Decoder::string); }
  bool message(element e, ChatMessage& out);
  bool message_content(element e, MessageContent& out) {
    return untagged("MessageContent", [&] { return text_or_parts(e, out); });
  }
  bool text_or_parts(element e, MessageContent& out);
  bool content_part(element e, ContentPart& out);
  bool image_url(element e, ImageUrl& out);
  bool tool_calls(element e, std::vector<ToolCall>& out) { return sequence(e, out, &Decoder::tool_call); }
  bool tool_call(element e, ToolCall& out);
  bool tool_call_function(element e, ToolCallFunction& out);
  bool tools(element e, std::vector<Tool>& out) { return sequence(e, out, &Decoder::tool); }
  bool tool(element e, Tool& out);
  bool tool_function(element e, ToolFunction& out);
  bool tool_choice(element e, ToolChoice& out) {
    return untagged("ToolChoice", [&] { return text_or_choice(e, out); });
  }
  bool text_or_choice(element e, ToolChoice& out);
  bool tool_choice_function(element e, ToolChoiceFunction& out);
  bool stream_options(element e, StreamOptions& out);

  std::string_view text_;
  std::vector<PathStep> path_;
  std::string message_;
  Place place_ = Place::End;
  std::vector<PathStep> fault_path_;
  int quiet_ = 0;  // inside untagged(): failures carry no message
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
  for (Role r : {Role::System, Role::Developer, Role::User, Role::Assistant, Role::Tool}) {
    if (name == role_name(r)) {
      out = r;
      return true;
    }
  }
  return fail(fmt::format("unknown variant `{}`, expected one of `system`, `developer`, `user`, `assistant`, `tool`",
                          name),
              Place::End);
}

// A string, tried first, or an array of parts.
bool Decoder::text_or_parts(element e, MessageContent& out) {
  std::string_view text;
  if (!e.get_string().get(text)) {
    out.v = std::string(text);
    return true;
  }
  return sequence(e, out.v.emplace<std::vector<ContentPart>>(), &Decoder::content_part);
}

// Tagged by its "type" member, wherever that stands: the tag is read first, then the members of
// the form it names. A tag other than text and image is kept with the whole part as it came.
bool Decoder::content_part(element e, ContentPart& out) {
  static constexpr Field<std::string> kTag[] = {
      {"type", [](Decoder& d, element v, std::string& o) { return d.string(v, o); }, true},
  };
  std::string tag;
  if (!record(e, "struct ContentPart", kTag, tag)) return false;
  using R = ContentPart;
  if (tag == "text") {
    static constexpr Field<R> kText[] = {
        {"text", [](Decoder& d, element v, R& o) { return d.string(v, o.text); }, true},
    };
    out.type = ContentPart::Type::Text;
    return record(e, "struct ContentPart", kText, out);
  }
  if (tag == "image_url") {
    static constexpr Field<R> kImage[] = {
        {"image_url", [](Decoder& d, element v, R& o) { return d.image_url(v, o.image_url); }, true},
    };
    out.type = ContentPart::Type::ImageUrl;
    return record(e, "struct ContentPart", kImage, out);
  }
  out.type = ContentPart::Type::Other;
  out.other = json::from_dom(e);
  return true;
}

bool Decoder::image_url(element e, ImageUrl& out) {
  using R = ImageUrl;
  static constexpr Field<R> kFields[] = {
      {"url", [](Decoder& d, element v, R& o) { return d.string(v, o.url); }, true},
      {"detail", [](Decoder& d, element v, R& o) { return d.optional_string(v, o.detail); }},
  };
  return record(e, "struct ImageUrl", kFields, out);
}

// Any string, tried first, or an object naming a function.
bool Decoder::text_or_choice(element e, ToolChoice& out) {
  std::string_view text;
  if (!e.get_string().get(text)) {
    out.v = std::string(text);
    return true;
  }
  using R = ToolChoiceObject;
  static constexpr Field<R> kFields[] = {
      {"type", [](Decoder& d, element v, R& o) { return d.string(v, o.type); }, true},
      {"function", [](Decoder& d, element v, R& o) { return d.tool_choice_function(v, o.function); }, true},
  };
  return record(e, "struct ToolChoiceObject", kFields, out.v.emplace<ToolChoiceObject>());
}

bool Decoder::tool_choice_function(element e, ToolChoiceFunction& out) {
  using R = ToolChoiceFunction;
  static constexpr Field<R> kFields[] = {
      {"name", [](Decoder& d, element v, R& o) { return d.string(v, o.name); }, true},
  };
  return record(e, "struct ToolChoiceFunction", kFields, out);
}

bool Decoder::stream_options(element e, StreamOptions& out) {
  using R = StreamOptions;
  static constexpr Field<R> kFields[] = {
      {"include_usage", [](Decoder& d, element v, R& o) { return d.boolean(v, o.include_usage); }, true},
  };
  return record(e, "struct StreamOptions", kFields, out);
}

bool Decoder::tool(element e, Tool& out) {
  using R = Tool;
  static constexpr Field<R> kFields[] = {
      {"type", [](Decoder& d, element v, R& o) { return d.string(v, o.type); }, true},
      {"function", [](Decoder& d, element v, R& o) { return d.tool_function(v, o.function); }, true},
  };
  return record(e, "struct Tool", kFields, out);
}

bool Decoder::tool_function(element e, ToolFunction& out) {
  using R = ToolFunction;
  static constexpr Field<R> kFields[] = {
      {"name", [](Decoder& d, element v, R& o) { return d.string(v, o.name); }, true},
      {"description", [](Decoder& d, element v, R& o) { return d.string(v, o.description.emplace()); }},
      {"parameters",
       [](Decoder&, element v, R& o) {
         o.parameters = json::from_dom(v);
         return true;
       },
       true},
  };
  return record(e, "struct ToolFunction", kFields, out);
}

bool Decoder::tool_call(element e, ToolCall& out) {
  using R = ToolCall;
  static constexpr Field<R> kFields[] = {
      {"id", [](Decoder& d, element v, R& o) { return d.string(v, o.id); }, true},
      {"type", [](Decoder& d, element v, R& o) { return d.string(v, o.type); }, true},
      {"function", [](Decoder& d, element v, R& o) { return d.tool_call_function(v, o.function); }, true},
  };
  return record(e, "struct ToolCall", kFields, out);
}

bool Decoder::tool_call_function(element e, ToolCallFunction& out) {
  using R = ToolCallFunction;
  static constexpr Field<R> kFields[] = {
      {"name", [](Decoder& d, element v, R& o) { return d.string(v, o.name); }, true},
      {"arguments", [](Decoder& d, element v, R& o) { return d.string(v, o.arguments); }, true},
  };
  return record(e, "struct ToolCallFunction", kFields, out);
}

// Content is required, except that an assistant message may give null or leave it out. The
// members are read in text order and content may come before role, so the role is looked up
// first (the first "role" member, the one the walk reads; a repeated one is refused anyway).
bool Decoder::message(element e, ChatMessage& out) {
  using R = ChatMessage;
  static constexpr Field<R> kFields[] = {
      {"role", [](Decoder& d, element v, R& o) { return d.role(v, o.role); }, true},
      {"content",
       [](Decoder& d, element v, R& o) {
         if (v.is_null() && o.role == Role::Assistant) {
           o.content.v = NoContent::Null;
           return true;
         }
         return d.message_content(v, o.content);
       }},
      {"name", [](Decoder& d, element v, R& o) { return d.optional_string(v, o.name); }},
      {"tool_call_id", [](Decoder& d, element v, R& o) { return d.optional_string(v, o.tool_call_id); }},
      {"tool_calls", [](Decoder& d, element v, R& o) { return d.optional(v, o.tool_calls, &Decoder::tool_calls); }},
  };
  std::string_view role;
  if (!e.at_key("role").get_string().get(role) && role == role_name(Role::Assistant)) out.role = Role::Assistant;
  out.content.v = NoContent::Absent;  // until a content member is read
  if (!record(e, "struct ChatMessage", kFields, out, &out.extra)) return false;
  if (out.content.is_absent() && out.role != Role::Assistant) return missing("content");
  return true;
}

bool Decoder::request(element e, ChatCompletionRequest& out) {
  using R = ChatCompletionRequest;
  static constexpr Field<R> kFields[] = {
      {"model", [](Decoder& d, element v, R& o) { return d.model_name(v, o.model); }, true},
      {"messages", [](Decoder& d, element v, R& o) { return d.sequence(v, o.messages, &Decoder::message); }, true},
      {"temperature", [](Decoder& d, element v, R& o) { return d.optional(v, o.temperature, &Decoder::number); }},
      {"top_p", [](Decoder& d, element v, R& o) { return d.optional(v, o.top_p, &Decoder::number); }},
      {"max_tokens", [](Decoder& d, element v, R& o) { return d.optional(v, o.max_tokens, &Decoder::count); }},
      {"stream", [](Decoder& d, element v, R& o) { return d.optional(v, o.stream, &Decoder::boolean); }},
      {"stream_options",
       [](Decoder& d, element v, R& o) { return d.optional(v, o.stream_options, &Decoder::stream_options); }},
      {"tools", [](Decoder& d, element v, R& o) { return d.optional(v, o.tools, &Decoder::tools); }},
      {"tool_choice", [](Decoder& d, element v, R& o) { return d.optional(v, o.tool_choice, &Decoder::tool_choice); }},
      {"stop", [](Decoder& d, element v, R& o) { return d.optional(v, o.stop, &Decoder::strings); }},
  };
  return record(e, "struct ChatCompletionRequest", kFields, out, &out.extra);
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
  return shape_refusal(text_, path_text(steps), message_, end);
}

}  // namespace

Result<ChatCompletionRequest, DecodeRefusal> decode_chat_request(const std::string& body) {
  json::ScratchParser parser(body.size());
  element root;
  // parse(std::string) copies the body only when it lacks the padding.
  if (auto error = parser.get().parse(body).get(root)) {
    return Err{syntax_refusal(body, simdjson::error_message(error))};
  }
  ChatCompletionRequest request;
  Decoder decoder(body);
  if (!decoder.request(root, request)) return Err{decoder.refusal()};
  request.source_bytes = body.size();
  return request;
}

}  // namespace korvalin::wire
