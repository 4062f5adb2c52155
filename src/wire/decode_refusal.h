#pragma once
// How every decoder of request bodies refuses one, so that the chat route and the routes that
// forward bodies as they came answer a bad body in the same words.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalin::wire {

// The longest model name a request may give (422 beyond it).
inline constexpr std::size_t kMaxModelNameBytes = 256;

// A body the JSON reader refuses: status 400 (not JSON) or 422 (JSON of the wrong shape), with
// the full plain-text answer, e.g. "Failed to deserialize the JSON body into the target type:
// messages[0].role: unknown variant `bot`, expected one of … at line 1 column 40".
struct DecodeRefusal {
  int status = 400;
  std::string message;
};

// 400 for a text the parser refused with `parser_message`: names the first fault and its place,
// or the parser's message at the end of the text when the scanner finds none.
DecodeRefusal syntax_refusal(std::string_view text, std::string_view parser_message);

// 422 for well-formed JSON of another shape: "<path>: <message>" (the path left out when empty)
// placed after consuming `end` bytes of the text.
DecodeRefusal shape_refusal(std::string_view text, const std::string& path, const std::string& message,
                            std::size_t end);

}  // namespace korvalin::wire
