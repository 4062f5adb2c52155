#pragma once
// What the proxy reads of a body it forwards as it came (the Responses, Embeddings, Completions
// and Messages APIs): the model, which picks the upstream, whether the answer is streamed, and
// whether the client set stream options itself. Nothing else is decoded, so every member a tool
// sends reaches the upstream in the client's own bytes.

#include <string>

#include "util/result.h"
#include "wire/decode_refusal.h"

namespace korvalin::wire {

struct PassthroughRequest {
  std::string model;
  bool stream = false;              // `stream` is true
  bool has_stream_options = false;  // a `stream_options` member is present, whatever its value
  std::size_t model_index = 0;      // the place of `model` among the object's members
  bool declares_tools = false;      // a `tools` member holds a non-empty array
};

// 400 for text that is not one well-formed JSON value; 422, in the chat route's words, for a
// body that is not an object, has no string `model` (or one over kMaxModelNameBytes), or has a
// `stream` that is neither a boolean nor null. A repeated key counts by its first occurrence.
// A body with simdjson::SIMDJSON_PADDING bytes of spare capacity is parsed in place.
Result<PassthroughRequest, DecodeRefusal> decode_passthrough_request(const std::string& body);

}  // namespace korvalin::wire
