#pragma once
// Reads a translated event stream back into its events, checking the framing both SDKs rely
// on: every event is an "event:" line naming the type its data gives, one "data:" line of JSON,
// and a blank line.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "translate/json_access.h"

namespace korvalin::translate {

struct SentEvent {
  std::string name;
  json::Value data;
};

inline std::vector<SentEvent> read_events(std::string_view stream) {
  std::vector<SentEvent> events;
  while (!stream.empty()) {
    const std::size_t end = stream.find("\n\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "an event without its blank line: " << stream;
      break;
    }
    const std::string_view block = stream.substr(0, end);
    stream.remove_prefix(end + 2);
    const std::size_t line_end = block.find('\n');
    if (block.substr(0, 7) != "event: " || line_end == std::string_view::npos ||
        block.substr(line_end + 1, 6) != "data: " || block.find('\n', line_end + 1) != std::string_view::npos) {
      ADD_FAILURE() << "not an event line and one data line: " << block;
      continue;
    }
    SentEvent& e = events.emplace_back();
    e.name = std::string(block.substr(7, line_end - 7));
    auto parsed = json::parse(block.substr(line_end + 7));
    if (!parsed.ok()) {
      ADD_FAILURE() << "data that is not JSON: " << block;
      continue;
    }
    e.data = std::move(*parsed);
    const std::string* type = string_member(&e.data, "type");
    EXPECT_TRUE(type != nullptr && *type == e.name) << block;
  }
  return events;
}

inline std::string text_of(const json::Value* value) {
  if (value == nullptr) return "<absent>";
  if (const std::string* s = value->as_string()) return *s;
  return json::to_string(*value);
}

}  // namespace korvalin::translate
