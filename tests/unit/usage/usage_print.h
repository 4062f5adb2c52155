#pragma once
// Prints a Usage in a failed check as its five counts, an absent one as "none".

#include <optional>
#include <ostream>

#include "usage/usage.h"

namespace korvalin::usage {

inline void PrintTo(const Usage& u, std::ostream* out) {
  auto put = [&](const std::optional<std::uint64_t>& n) {
    if (n) {
      *out << *n;
    } else {
      *out << "none";
    }
  };
  *out << "{";
  put(u.input);
  *out << ", ";
  put(u.output);
  *out << ", ";
  put(u.cache_read);
  *out << ", ";
  put(u.cache_write);
  *out << ", ";
  put(u.reasoning);
  *out << "}";
}

}  // namespace korvalin::usage
