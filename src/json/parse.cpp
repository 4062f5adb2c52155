#include <simdjson.h>

#include "json/from_dom.h"
#include "json/value.h"

namespace korvalin::json {

Result<Value, std::string> parse(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (auto error = parser.parse(padded).get(root)) {
    return Err{std::string(simdjson::error_message(error))};
  }
  return from_dom(root);
}

}  // namespace korvalin::json
