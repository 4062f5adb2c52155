#pragma once
// The local model's budget and the cut of a conversation down to it.

#include <cstdint>
#include <vector>

#include "wire/chat_request.h"

namespace korvalin::routing {

// Three quarters of the local context, rounded down. Computed exactly for every input: the
// plain product max_context * 3 would wrap for contexts above a third of the 64-bit range, and
// a wrapped budget would be tiny and arbitrary.
std::uint64_t local_budget(std::uint64_t max_context);

// The newest non-system messages that fit `budget_tokens` (two bytes per token; every
// non-system message costs its text size plus 200 bytes, system messages their size alone),
// starting with a user message, after copies of all system messages. Developer messages count
// as system messages throughout. The walk from the newest message stops at the first one that
// does not fit. Empty only when there is no system message and no user message survives. Linear
// in the number of messages and their text.
std::vector<wire::ChatMessage> fit_to_local_budget(const std::vector<wire::ChatMessage>& messages,
                                                   std::uint64_t budget_tokens);

}  // namespace korvalin::routing
