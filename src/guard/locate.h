#pragma once
// Where in a JSON body a found secret lies, told the way clients read their own requests
// (`messages[3].content`, `input[0].content[1].text`), and which bytes of which strings to
// replace so that the body stays valid JSON: replacements start and end on whole characters,
// never inside an escape such as \n or \u00e9 or a UTF-8 sequence, and a secret that runs across
// the JSON structure is replaced string by string, the structure between left as it is.
//
// One pass over the body, made only when something was found.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin::guard {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Place {
  // The member path of the string the span starts in; a member whose name is not a short
  // plain name, or that holds a found secret itself, is shown as `*`. Empty for the whole body
  // (a body that is one string) and for a span outside every string (a body that is not JSON).
  std::string path;
  bool in_string = false;
  // The bytes to replace, in order: the span's parts inside string contents, widened to whole
  // characters. A span outside every string is its own single piece.
  std::vector<Span> pieces;
};

// One place per span; `spans` are sorted by begin and do not overlap.
std::vector<Place> locate(std::string_view body, std::span<const Span> spans);

// The bytes of a JSON string's content (escapes decoded; an escape cut at the edge is kept as
// written), for comparing a found secret with the allow-list.
std::string unescape(std::string_view content);

}  // namespace korvalin::guard
