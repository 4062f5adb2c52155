/*
 * Builds the refusals that request decoders return: 400 for text that is not JSON, 422 for JSON of
 * the wrong shape, with each message ending in a position suffix worked out from a byte offset
 * into the text.
 */
#include "wire/decode_refusal.h"

#include "wire/syntax_error.h"
#include "wire/text_position.h"

namespace korvalin::wire {

DecodeRefusal syntax_refusal(std::string_view text, std::string_view parser_message) {
  std::optional<SyntaxError> fault = find_syntax_error(text);
  // The scanner's own message and end offset take precedence over the parser's, so the reported
  // place is the fault's end rather than the text's end.
  std::string detail = fault ? fault->message + position_suffix(text, fault->end)
                             : std::string(parser_message) + position_suffix(text, text.size());
  return DecodeRefusal{400, "Failed to parse the request body as JSON: " + detail};
}

DecodeRefusal shape_refusal(std::string_view text, const std::string& path, const std::string& message,
                            std::size_t end) {
  std::string prefix = path.empty() ? std::string() : path + ": ";
  return DecodeRefusal{422, "Failed to deserialize the JSON body into the target type: " + prefix + message +
                                position_suffix(text, end)};
}

}  // namespace korvalin::wire
