/*
 * Sums message_text_size over each message's content; an empty list gives zero.
 */
#include "proxy/message_size.h"

#include "routing/message_text.h"

namespace korvalin::proxy {

std::uint64_t body_size_estimate(const std::vector<wire::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += routing::message_text_size(m.content);
  return total;
}

}  // namespace korvalin::proxy
