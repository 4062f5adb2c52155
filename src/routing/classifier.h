#pragma once
// The keyword intent classifier: fixed keyword groups tested in a fixed order against the latest
// user message; the first group with a hit decides.

#include <vector>

#include "routing/intent.h"
#include "wire/chat_request.h"

namespace korvalin::routing {

// Reads the latest user message only. Text content is lower-cased (full Unicode mapping) before
// the keyword test; a part list is tested as written. Never fails: ill-formed UTF-8 is read with
// each bad sequence as U+FFFD, which no keyword holds, and without a hit the result is UNKNOWN
// with confidence 0.3.
IntentClassification classify_intent(const std::vector<wire::ChatMessage>& messages);

}  // namespace korvalin::routing
