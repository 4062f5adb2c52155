#pragma once
// What a rule of the secret guard is: a Vectorscan pattern over the request body as it is sent
// (JSON text, so a secret's '/' may be written "\/" and a key block's line ends "\n"), and the
// checks that Vectorscan cannot make: what may stand around the match, which part of it is the
// secret, and whether that part looks like one.

#include <cstdint>
#include <span>
#include <string_view>

#include "guard/byte_set.h"

namespace korvalin::guard {

// Which bytes of a match are the secret (and so are redacted and checked against the
// allow-list).
enum class Extent : std::uint8_t {
  Whole,        // the match itself
  Assigned,     // a name, an operator (=, :, :=, =>) and perhaps a quote, then the secret
  AfterSpace,   // what follows the match's last space: a header's credentials after the scheme
  UrlPassword,  // ://user:password@ — the password
  KeyBlock,     // a key block's BEGIN line: the block, up to its END line or its string's end
};

// A test of the secret's bytes, for rules whose pattern alone would fire on code.
enum class Check : std::uint8_t {
  None,
  LooksRandom,     // long enough, letters and digits mixed, spread out, no placeholder
  NotPlaceholder,  // not a documentation stand-in such as "password" or "${DB_PASS}"
};

struct Rule {
  std::string_view name;
  std::string_view pattern;
  // The match must not follow a letter, a digit or '_' (a JSON escape such as \n before it is a
  // line end, not a letter), so a prefix inside a longer identifier does not count.
  bool word_start = false;
  // The byte after the match must not be one of these: a token is taken whole or not at all.
  ByteSet no_follow;
  Extent extent = Extent::Whole;
  Check check = Check::None;
};

// The rules this project ships, in a fixed order (the order of their metric labels).
std::span<const Rule> builtin_rules();

// The name given to findings of the keys korvalin holds from its configuration.
inline constexpr std::string_view kConfiguredKeyRule = "configured-key";

}  // namespace korvalin::guard
