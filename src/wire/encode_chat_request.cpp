// Encoding: keys in declared order, absent optionals left out, extra members after the named
// ones. Generic values go through the JSON writer (object members sorted).

#include <charconv>
#include <cmath>

#include "wire/chat_request.h"

namespace korvalin::wire {

namespace {

// `name` is a literal key with its quotes and colon, e.g. "\"model\":".
void key(std::string& out, std::string_view name) {
  out.push_back(',');
  out.append(name);
}

void string_value(std::string& out, std::string_view text) { json::write_string(text, out); }

// Shortest text that reads back as the same float, kept a fraction ("1.0") so it reads as a
// floating-point number; null when not finite.
void float_value(std::string& out, float f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void extras(std::string& out, const json::Object& extra) {
  for (const auto& [name, value] : extra) {
    out.push_back(',');
    json::write_string(name, out);
    out.push_back(':');
    json::write(value, out);
  }
}

// The value of a content member; NoContent::Absent is never written here.
void content(std::string& out, const MessageContent& c) {
  if (c.is_text()) {
    string_value(out, c.text());
    return;
  }
  if (!c.is_parts()) {
    out += "null";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const ContentPart& part : c.parts()) {
    if (!first) out.push_back(',');
    first = false;
    if (part.type == ContentPart::Type::Other) {
      json::write(part.other, out);
      continue;
    }
    if (part.type == ContentPart::Type::Text) {
      out += "{\"type\":\"text\",\"text\":";
      string_value(out, part.text);
    } else {
      out += "{\"type\":\"image_url\",\"image_url\":{\"url\":";
      string_value(out, part.image_url.url);
      if (part.image_url.detail) {
        key(out, "\"detail\":");
        string_value(out, *part.image_url.detail);
      }
      out.push_back('}');
    }
    out.push_back('}');
  }
  out.push_back(']');
}

void tool_calls(std::string& out, const std::vector<ToolCall>& calls) {
  out.push_back('[');
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"id\":";
    string_value(out, calls[i].id);
    key(out, "\"type\":");
    string_value(out, calls[i].type);
    key(out, "\"function\":{\"name\":");
    string_value(out, calls[i].function.name);
    key(out, "\"arguments\":");
    string_value(out, calls[i].function.arguments);
    out += "}}";
  }
  out.push_back(']');
}

void message(std::string& out, const ChatMessage& m) {
  out += "{\"role\":\"";
  out += role_name(m.role);
  out.push_back('"');
  if (!m.content.is_absent()) {
    key(out, "\"content\":");
    content(out, m.content);
  }
  if (m.name) {
    key(out, "\"name\":");
    string_value(out, *m.name);
  }
  if (m.tool_call_id) {
    key(out, "\"tool_call_id\":");
    string_value(out, *m.tool_call_id);
  }
  if (m.tool_calls) {
    key(out, "\"tool_calls\":");
    tool_calls(out, *m.tool_calls);
  }
  extras(out, m.extra);
  out.push_back('}');
}

void tools(std::string& out, const std::vector<Tool>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    const Tool& t = list[i];
    out += "{\"type\":";
    string_value(out, t.type);
    key(out, "\"function\":{\"name\":");
    string_value(out, t.function.name);
    if (t.function.description) {
      key(out, "\"description\":");
      string_value(out, *t.function.description);
    }
    key(out, "\"parameters\":");
    json::write(t.function.parameters, out);
    out += "}}";
  }
  out.push_back(']');
}

void tool_choice(std::string& out, const ToolChoice& choice) {
  if (const auto* name = std::get_if<std::string>(&choice.v)) {
    string_value(out, *name);
    return;
  }
  const auto& object = std::get<ToolChoiceObject>(choice.v);
  out += "{\"type\":";
  string_value(out, object.type);
  key(out, "\"function\":{\"name\":");
  string_value(out, object.function.name);
  out += "}}";
}

// Room for the written text, so the output is allocated once: the size of the body the request
// was decoded from, which the text written again rarely passes (members come back compact,
// stream_options may be added, an escape the client left out may be written), or else the
// bulky parts. The string writer asks for some room past its last string, hence the margin.
std::size_t size_hint(const ChatCompletionRequest& r) {
  if (r.source_bytes != 0) return r.source_bytes + r.source_bytes / 64 + 1024;
  std::size_t size = 256 + r.model.size();
  for (const ChatMessage& m : r.messages) {
    size += 64;
    if (m.content.is_text()) {
      size += m.content.text().size();
    } else if (m.content.is_parts()) {
      for (const ContentPart& part : m.content.parts()) size += 48 + part.text.size() + part.image_url.url.size();
    }
  }
  return size + size / 16;
}

}  // namespace

std::string encode_chat_request(const ChatCompletionRequest& r) {
  std::string out;
  out.reserve(size_hint(r));
  out += "{\"model\":";
  string_value(out, r.model);
  key(out, "\"messages\":[");
  for (std::size_t i = 0; i < r.messages.size(); ++i) {
    if (i) out.push_back(',');
    message(out, r.messages[i]);
  }
  out.push_back(']');
  if (r.temperature) {
    key(out, "\"temperature\":");
    float_value(out, *r.temperature);
  }
  if (r.top_p) {
    key(out, "\"top_p\":");
    float_value(out, *r.top_p);
  }
  if (r.max_tokens) {
    key(out, "\"max_tokens\":");
    out += std::to_string(*r.max_tokens);
  }
  if (r.stream) {
    key(out, "\"stream\":");
    out += *r.stream ? "true" : "false";
  }
  if (r.stream_options) {
    key(out, "\"stream_options\":{\"include_usage\":");
    out += r.stream_options->include_usage ? "true}" : "false}";
  }
  if (r.tools) {
    key(out, "\"tools\":");
    tools(out, *r.tools);
  }
  if (r.tool_choice) {
    key(out, "\"tool_choice\":");
    tool_choice(out, *r.tool_choice);
  }
  if (r.stop) {
    key(out, "\"stop\":[");
    for (std::size_t i = 0; i < r.stop->size(); ++i) {
      if (i) out.push_back(',');
      string_value(out, (*r.stop)[i]);
    }
    out.push_back(']');
  }
  extras(out, r.extra);
  out.push_back('}');
  return out;
}

}  // namespace korvalin::wire
