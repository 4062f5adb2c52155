#pragma once

#include <cstdint>
#include <vector>

#include "wire/chat_request.h"

namespace korvalin::proxy {

// The body size estimate of log lines: the summed byte length of the messages' plain text.
std::uint64_t body_size_estimate(const std::vector<wire::ChatMessage>& messages);

}  // namespace korvalin::proxy
