#pragma once
// Which model names the local server answers: llm.model itself, and every name llm.aliases
// matches. Every API and the router ask here, so a name is local in one place.

#include <string_view>

#include "config/config.h"

namespace korvalin {

// `model` is llm.model or matches one of llm.aliases (`*` standing for any run of characters).
bool names_local_model(const LlmConfig& llm, std::string_view model);

// The name a local call sends for a request naming `model`: llm.model, or the client's own name
// with llm.keep_model_name.
std::string_view local_model_name(const LlmConfig& llm, std::string_view model);

// The local server takes Messages calls itself (llm.messages: native); otherwise they are
// translated into chat completions.
inline bool local_messages_native(const LlmConfig& llm) { return llm.messages == "native"; }

}  // namespace korvalin
