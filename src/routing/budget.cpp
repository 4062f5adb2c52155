/*
 * Sizes a conversation in bytes, at two bytes per token, and cuts it to the newest non-instruction
 * messages that fit, placed after every instruction message. Sums saturate at the 64-bit maximum
 * instead of wrapping, so an enormous message can only fail to fit.
 */
#include "routing/budget.h"

#include <limits>

#include "routing/message_text.h"

namespace korvalin::routing {

namespace {

constexpr std::uint64_t kBytesPerToken = 2;
// Charged for each non-instruction message on top of its text size; instruction messages pay
// nothing extra.
constexpr std::uint64_t kMessageOverhead = 200;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

}  // namespace

// For max_context 10: q is 2 and r is 2, giving 6 + 6/4 = 7, the same as 30/4 rounded down.
std::uint64_t local_budget(std::uint64_t max_context) {
  // m = 4q + r, so 3m/4 = 3q + 3r/4, and neither term can overflow.
  return (max_context / 4) * 3 + (max_context % 4) * 3 / 4;
}

std::vector<wire::ChatMessage> fit_to_local_budget(const std::vector<wire::ChatMessage>& messages,
                                                   std::uint64_t budget_tokens) {
  std::uint64_t system_size = 0;
  std::size_t system_count = 0;
  for (const wire::ChatMessage& m : messages) {
    if (!wire::is_instruction(m.role)) continue;
    system_size = saturating_add(system_size, message_text_size(m.content));
    ++system_count;
  }
  const std::uint64_t doubled = saturating_mul(budget_tokens, kBytesPerToken);
  // Instruction messages take their size out of the allowance first; if they alone exceed it, the
  // allowance is zero and no other message fits.
  const std::uint64_t allowance = system_size > doubled ? 0 : doubled - system_size;

  // The kept messages are the non-instruction ones from index `first_kept` on.
  std::size_t first_kept = messages.size();
  std::uint64_t total = 0;
  // Walks from the newest message and stops at the first that overflows, so older messages are
  // never reached even when they are small. For example, an allowance of 2000 with messages of 700
  // bytes each keeps two (900 + 900) and stops at the third.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (wire::is_instruction(messages[i].role)) continue;
    total = saturating_add(total, saturating_add(message_text_size(messages[i].content), kMessageOverhead));
    if (total > allowance) break;
    first_kept = i;
  }
  // The kept part must start with a user message; without one nothing of it stays.
  std::size_t start = first_kept;
  while (start < messages.size() && messages[start].role != wire::Role::User) ++start;

  std::vector<wire::ChatMessage> fitted;
  std::size_t kept = 0;
  for (std::size_t i = start; i < messages.size(); ++i) kept += !wire::is_instruction(messages[i].role);
  fitted.reserve(system_count + kept);
  for (const wire::ChatMessage& m : messages) {
    if (wire::is_instruction(m.role)) fitted.push_back(m);
  }
  // Instruction messages inside the kept part were already copied by the loop above, so they are
  // skipped here.
  for (std::size_t i = start; i < messages.size(); ++i) {
    if (!wire::is_instruction(messages[i].role)) fitted.push_back(messages[i]);
  }
  return fitted;
}

}  // namespace korvalin::routing
