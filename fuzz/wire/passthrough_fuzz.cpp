// Arbitrary bytes as the body of a forwarded-as-it-came request. Checks, beyond "no crash, no
// leak, no undefined behaviour":
//  - a refusal is 400 for malformed text and 422 for well-formed text;
//  - an accepted body is an object whose first `model` member is the model read;
//  - asking for usage on the bytes leaves one well-formed object that asks for it, with the
//    client's bytes before the splice point unchanged.

#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wire/include_usage.h"
#include "wire/passthrough_request.h"

using namespace korvalin::wire;

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "passthrough_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const bool well_formed = !parser.parse(body).get(root);

  auto decoded = decode_passthrough_request(body);
  if (!decoded) {
    if (decoded.error().status != (well_formed ? 422 : 400)) fault("refusal status", decoded.error().message);
    return 0;
  }
  if (!well_formed || !root.is_object()) fault("accepted a body that is not an object", body);
  std::string_view model;
  if (root["model"].get_string().get(model) || model != decoded->model) fault("model", body);

  std::string spliced = body;
  add_include_usage(spliced);
  const std::size_t close = body.find_last_not_of(" \t\n\r");
  if (spliced.compare(0, close, body, 0, close) != 0) fault("bytes before the splice moved", spliced);
  simdjson::dom::parser again;
  simdjson::dom::object object;
  if (again.parse(spliced).get_object().get(object)) fault("splice broke the object", spliced);
  if (!decoded->has_stream_options) {
    bool asked = false;
    if (object["stream_options"]["include_usage"].get_bool().get(asked) || !asked) fault("usage not asked", spliced);
  }
  return 0;
}
