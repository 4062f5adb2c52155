#pragma once
// Header values that are comma-separated lists (Connection, Upgrade, Content-Encoding, Via):
// one walk over their members, so each reader says only what it looks for.

#include <string_view>

#include "util/ascii.h"

namespace korvalin::ascii {

// Calls `visit` with each member of the list, optional whitespace trimmed (empty members too),
// until it returns true; true when one did.
template <typename Visit>
constexpr bool any_list_member(std::string_view list, Visit visit) {
  for (;;) {
    const std::size_t comma = list.find(',');
    if (visit(trim_ows(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace korvalin::ascii
