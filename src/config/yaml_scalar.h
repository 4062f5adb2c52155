#pragma once
// What a scalar means under the YAML 1.2 core schema, and how a found value is described in
// "invalid type: …" messages.
//
// Only plain scalars are resolved; quoted and block scalars, and anything tagged !!str, are
// strings. Plain scalars resolve as:
//   null   ~ null Null NULL and the empty scalar
//   bool   true True TRUE false False FALSE
//   int    [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+
//   float  [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?(.inf|.Inf|.INF),
//          .nan .NaN .NAN
//   string everything else (so yes/no/on/off are strings, as in YAML 1.2).

#include <cstdint>
#include <string>

#include "config/yaml_tree.h"

namespace korvalin::yaml {

struct Scalar {
  enum class Type { Null, Bool, Int, Float, String };

  Type type = Type::String;
  bool boolean = false;
  // Int: sign and magnitude; `overflow` when the magnitude exceeds 64 bits.
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  double number = 0.0;  // Float
};

Scalar resolve(const Node& node);

// "integer `300`", "string \"abc\"", "floating point `30.0`", "boolean `true`", "unit value",
// "sequence", "map"; a string longer than kMaxShownText by its size alone ("string of 51 bytes
// (not shown)"), as it may be a key pasted into the wrong place.
std::string describe(const Node& node);
// An integer as messages show it: decimal, with its sign; the text as written when it overflows.
std::string describe_integer(const Scalar& scalar, const std::string& written);
// A double as messages show it: shortest round-trip digits, never an exponent, always a
// decimal point ("30.0", "0.1"), "inf", "-inf", "NaN".
std::string format_float(double value);

}  // namespace korvalin::yaml
