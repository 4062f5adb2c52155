// Arbitrary bytes as a chat request body. Checks, beyond "no crash, no leak, no undefined
// behaviour":
//  - the fault scanner agrees with the parser on whether the text is well-formed JSON, so every
//    400 carries a real position;
//  - a refusal is 400 for malformed text and 422 for well-formed text, and says where;
//  - a decoded request, once encoded, decodes again and encodes to the same bytes.

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "wire/body_reader.h"
#include "wire/syntax_error.h"

using namespace korvalin::wire;

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "wire_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Infinite sampling values are written as null, which reads back as absent.
void drop_infinite(ChatCompletionRequest& r) {
  if (r.temperature && !std::isfinite(*r.temperature)) r.temperature.reset();
  if (r.top_p && !std::isfinite(*r.top_p)) r.top_p.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);

  simdjson::dom::parser parser;
  simdjson::dom::element root;
  bool well_formed = !parser.parse(simdjson::padded_string(body)).get(root);
  if (well_formed == find_syntax_error(body).has_value()) {
    fault(well_formed ? "scanner refuses what the parser accepts" : "scanner accepts what the parser refuses", body);
  }

  auto result = read_json_body("application/json", body, false);
  if (!result.ok()) {
    const DecodeRefusal& r = result.error();
    if (r.status != (well_formed ? 422 : 400)) fault("wrong refusal status", r.message);
    if (r.message.find(" at line ") == std::string::npos) fault("refusal without a position", r.message);
    return 0;
  }
  if (!well_formed) fault("decoded a malformed body", body);

  ChatCompletionRequest& request = *result;
  drop_infinite(request);
  std::string once = encode_chat_request(request);
  std::string copy = once;
  auto again = read_json_body("application/json", copy, false);
  if (!again.ok()) fault("encoded request does not decode", once + "\n" + again.error().message);
  std::string twice = encode_chat_request(*again);
  if (once != twice) fault("encoding is not stable", once + "\n" + twice);
  return 0;
}
