#pragma once
// A path from the root of a well-formed JSON text to one of its values, shown to clients as
// `messages[1].content`, and the places in the text it leads to. Members are counted in text
// order, repeated keys included, so a path names one occurrence exactly.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace korvalin::wire {

struct PathStep {
  bool member = true;      // a member of an object, or else an element of an array
  std::size_t index = 0;   // position among the members (or elements), from 0
  std::string_view key;    // the member's name, for display
};

// "messages[1].content"; empty for the root.
std::string path_text(std::span<const PathStep> steps);

// Offset of the first byte of the value the steps lead to. The text must be well-formed.
std::size_t value_start(std::string_view text, std::span<const PathStep> steps);

// Offset just past the value that starts at `start`.
std::size_t value_end(std::string_view text, std::size_t start);

// Offset just past the closing quote of the key of member `index` of the object at `start`.
std::size_t member_key_end(std::string_view text, std::size_t start, std::size_t index);

}  // namespace korvalin::wire
