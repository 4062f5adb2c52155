#pragma once
// A body forwarded as it came goes to the local model under another name (an alias of it, or
// llm.model): the `model` member's value is rewritten on the bytes and nothing else moves.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalin::wire {

// Replaces the value of member `model_index` of the object `body` holds (as
// decode_passthrough_request found it) with `model` as a JSON string.
void replace_model(std::string& body, std::size_t model_index, std::string_view model);

}  // namespace korvalin::wire
