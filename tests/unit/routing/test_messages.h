#pragma once
// Builders for chat messages in routing tests.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "wire/chat_request.h"

namespace korvalin::routing::test {

using wire::ChatMessage;
using wire::ContentPart;
using wire::Role;

inline ContentPart text_part(std::string text) {
  ContentPart p;
  p.type = ContentPart::Type::Text;
  p.text = std::move(text);
  return p;
}

inline ContentPart image_part(std::string url = "data:image/png;base64,AAAA") {
  ContentPart p;
  p.type = ContentPart::Type::ImageUrl;
  p.image_url.url = std::move(url);
  return p;
}

// A part of a type routing does not read, e.g. a file.
inline ContentPart other_part(std::string type = "file") {
  ContentPart p;
  p.type = ContentPart::Type::Other;
  p.other = json::Object{{"type", json::Value(std::move(type))}, {"file", json::Object{{"file_id", "f1"}}}};
  return p;
}

// An assistant message with null or no content, as clients send it beside tool calls.
inline ChatMessage no_content_msg(wire::NoContent none) {
  ChatMessage m;
  m.role = Role::Assistant;
  m.content.v = none;
  return m;
}

inline ChatMessage text_msg(Role role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content.v = std::move(text);
  return m;
}

inline ChatMessage parts_msg(Role role, std::vector<ContentPart> parts) {
  ChatMessage m;
  m.role = role;
  m.content.v = std::move(parts);
  return m;
}

// A text message of exactly `size` bytes, all `fill`, so that tests can tell messages apart.
inline ChatMessage sized_msg(Role role, std::size_t size, char fill) {
  return text_msg(role, std::string(size, fill));
}

}  // namespace korvalin::routing::test
