#pragma once
// Decoding a YAML tree into `Config`: defaults for absent keys, unknown keys skipped, repeated
// keys refused, values checked against each key's type.

#include "config/config.h"
#include "config/yaml_tree.h"
#include "util/result.h"

namespace korvalin {

enum class DecodeMode {
  // First pass, straight from the text as written: any scalar is accepted as text (an
  // unquoted 123 is the text "123"); a merge key makes the pass fail, leaving it to the next.
  AsWritten,
  // Second pass, on the tree with merge keys applied: scalars have their YAML type, so a text
  // key accepts only a string.
  Typed,
};

Result<Config, yaml::Error> decode_config(const yaml::Node* root, DecodeMode mode);

}  // namespace korvalin
