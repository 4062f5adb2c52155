#pragma once
// From a rule's match to the secret it holds: the checks around the match that a pattern cannot
// express (what stands before and after it), the part of the match that is the secret, and the
// rule's test of that part.

#include <cstddef>
#include <optional>
#include <string_view>

#include "guard/locate.h"
#include "guard/rule.h"

namespace korvalin::guard {

// The secret's bytes in `body` for a match of `rule` over [from, to), or nothing when the
// match does not stand for a secret.
std::optional<Span> secret_bounds(const Rule& rule, std::string_view body, std::size_t from, std::size_t to);

}  // namespace korvalin::guard
