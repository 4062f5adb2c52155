/*
 * Copies the text into simdjson's padded buffer, parses it with a ScratchParser sized to it, and
 * converts the root through from_dom; a failure returns simdjson's error message.
 */
#include <simdjson.h>

#include "json/from_dom.h"
#include "json/scratch_parser.h"
#include "json/value.h"

namespace korvalin::json {

Result<Value, std::string> parse(std::string_view text) {
  ScratchParser parser(text.size());
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (auto error = parser.get().parse(padded).get(root)) {
    return Err{std::string(simdjson::error_message(error))};
  }
  return from_dom(root);
}

}  // namespace korvalin::json
