#pragma once
// Identifiers for what the translated answers name and the chat answer does not: the message
// ("msg_..."), the response ("resp_..."), its items, and tool calls a local server left unnamed.
// Random, so that two answers never share one; not secret.

#include <string>
#include <string_view>

namespace korvalin::translate {

// `prefix` followed by 24 random letters and digits.
std::string new_id(std::string_view prefix);

}  // namespace korvalin::translate
