#pragma once
// Reads the usage of a whole answer, in the names its API uses: a chat answer by chat's names
// alone, any other by any API's names: chat's or, where absent, input_tokens and output_tokens
// with their input_tokens_details.cached_tokens and output_tokens_details.reasoning_tokens (the
// Responses API), and cache_read_input_tokens and cache_creation_input_tokens (the Messages API).

#include <optional>
#include <string_view>

#include "usage/dialect.h"
#include "usage/usage.h"

namespace korvalin::usage {

// The usage of a JSON text, or nothing when the text is not JSON. A missing `usage`, a missing
// member or a value of another form (negative, fractional, text, null, an integer past 64 bits)
// leaves that count absent. The text is read in one pass that keeps nothing of it (the path
// scanner), so reading a whole answer of any size costs no memory beside the answer itself.
std::optional<Usage> read_body(std::string_view text, Dialect dialect);

}  // namespace korvalin::usage
